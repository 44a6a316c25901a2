/*
 * Sends signed JSON POST requests to the account service and hands back each parsed reply. Each
 * request method starts from signature(), adds its own fields and passes a path to send(), which
 * turns it into the account endpoint URL. request() posts on the session built with the object's
 * own dispatch queue, parses the body, logs the outcome and calls the completion from the session
 * callback. Every read and write of the service key and the flavor name takes the mutex, and
 * signing reads both.
 */
#include "Services/Account/DMGApi.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/MD5.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/OSLog.h"
#include "platform/network/Endpoints.h"

#include <QDateTime>
#include <QJsonDocument>

namespace tamberlo {

namespace {

// Never destroyed: the completion queue may still log a reply while the process exits.
const platform::OSLog& accountLog = *new platform::OSLog{"io.tamberlo.Tamberlo", "account"};

// Every request goes out with a JSON content type, and the session gives up after 30 seconds idle.
platform::HttpSession::Configuration sessionConfiguration() {
    platform::HttpSession::Configuration configuration;
    configuration.headers = {{"Content-Type", "application/json"}};
    configuration.idleTimeout = 30.0;
    return configuration;
}

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

// A bool counts as it is and a number counts unless it is zero, so "succ": 1 and "succ": true both
// pass. A string such as "1", a null or a missing key gives false.
bool jsonFlag(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    if (value.isDouble()) return value.toDouble() != 0.0;
    return false;
}

DMGApi& DMGApi::shared() {
    // Never destroyed: completions may still run while the process ends.
    static DMGApi* instance = new DMGApi();
    return *instance;
}

// The session is given queue_.get(), so queue_ must be built first, which means it must be
// declared before session_.
DMGApi::DMGApi()
    : queue_(std::make_unique<platform::DispatchQueue>("io.tamberlo.account")),
      session_(std::make_unique<platform::HttpSession>(sessionConfiguration(), queue_.get())) {}

std::string DMGApi::serviceKey() const {
    std::lock_guard lock(mutex_);
    return serviceKey_;
}

std::string DMGApi::flavorName() const {
    std::lock_guard lock(mutex_);
    return flavorName_;
}

void DMGApi::setServiceKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    serviceKey_ = key;
}

void DMGApi::setFlavorName(const std::string& flavor) {
    std::lock_guard lock(mutex_);
    flavorName_ = flavor;
}

std::string DMGApi::md5HexDigest(const std::string& text) {
    return platform::hexString(platform::MD5(text.data(), text.size()));
}

// With nonce "N" and timestamp "100", the text hashed is "noncestr=N&timestamp=100&key=" followed
// by the key. The hex digest is then uppercased.
std::string DMGApi::getSignature(const std::string& nonce, const std::string& timeStamp) const {
    const std::string plain = "noncestr=" + nonce + "&timestamp=" + timeStamp + "&key=" + serviceKey();
    return QString::fromStdString(md5HexDigest(plain)).toUpper().toStdString();
}

// A fresh UUID and the current second are taken on each call and signed together. The bundle
// identifier goes out twice, as "packageName" at the top and "packagename" in head. Bundle values
// that are missing become empty strings.
QJsonObject DMGApi::signature() const {
    const std::string nonce = platform::UUIDString();
    // Whole seconds in 64 bits: the same text as a 32-bit count until 2038, and right after it.
    const std::string timestamp = std::to_string(QDateTime::currentSecsSinceEpoch());
    const platform::Bundle& bundle = platform::Bundle::main();
    const QString identifier = text(bundle.bundleIdentifier().value_or(""));
    QJsonObject head{
        {"versioncode", text(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").value_or(""))},
        {"packagename", identifier},
        {"flavorName", text(flavorName())},
    };
    return QJsonObject{
        {"noncestr", text(nonce)},
        {"packageName", identifier},
        {"timestamp", text(timestamp)},
        {"sign", text(getSignature(nonce, timestamp))},
        {"head", head},
    };
}

void DMGApi::send(const std::string& path, QJsonObject body, Completion completion) {
    request(platform::Endpoints::url(platform::Endpoint::account, "/" + path), body, std::move(completion));
}

void DMGApi::loginWithPhone(const std::string& mobile, const std::string& password, Completion completion) {
    QJsonObject body = signature();
    body.insert("mobile", text(mobile));
    body.insert("password", text(password));
    send("appPay/api/user/info/login", body, std::move(completion));
}

void DMGApi::loginWithPhone(const std::string& mobile, const SmsCode& smsCode, Completion completion) {
    QJsonObject body = signature();
    body.insert("mobile", text(mobile));
    body.insert("securityCode", text(smsCode.code));
    send("appPay/api/user/info/verificationCodeLogin", body, std::move(completion));
}

void DMGApi::loginWithToken(const std::string& accessToken, Completion completion) {
    QJsonObject body = signature();
    body.insert("accessToken", text(accessToken));
    send("appPay/api/user/info/tokenLogin", body, std::move(completion));
}

void DMGApi::fetchSmsCode(const std::string& mobile, bool isRegister, Completion completion) {
    QJsonObject body = signature();
    body.insert("mobile", text(mobile));
    // "1" asks for a registration code and "2" for any other use.
    body.insert("smsType", isRegister ? "1" : "2");
    send("appPay/api/app/sms/getSecurityCode", body, std::move(completion));
}

void DMGApi::verifyPhone(const std::string& mobile, const std::string& smsCode, Completion completion) {
    QJsonObject body = signature();
    body.insert("mobile", text(mobile));
    body.insert("securityCode", text(smsCode));
    send("appPay/api/app/sms/confirmSecurityCode", body, std::move(completion));
}

void DMGApi::resetWithPhone(const std::string& mobile, const std::string& password, Completion completion) {
    QJsonObject body = signature();
    body.insert("mobile", text(mobile));
    body.insert("password", text(password));
    send("appPay/api/user/info/resetPassword", body, std::move(completion));
}

// False when there is no reply object, which covers an empty body and JSON that is not an object,
// and also when "succ" is not truthy.
bool DMGApi::isSuccess(const Reply& reply) { return reply && jsonFlag(reply->value("succ")); }

// Empty when there is no reply, or when "msg" is missing or not a string.
std::string DMGApi::message(const Reply& reply) {
    return reply ? reply->value("msg").toString().toStdString() : std::string();
}

// True only while running on the queue that was handed to the session.
bool DMGApi::isCompletionQueue() const { return queue_->isCurrent(); }

void DMGApi::request(const std::string& url, const QJsonObject& parameters, Completion completion) {
    std::string body = QJsonDocument(parameters).toJson(QJsonDocument::Compact).toStdString();
    // The URL is captured only so it can be used in the log lines.
    session_->post(url, std::move(body), {}, [url, completion = std::move(completion)](const platform::HttpResponse& response) {
        Reply reply;
        if (!response.body.empty()) {
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(response.body));
            // A top-level array or JSON that does not parse leaves the reply empty, exactly as an
            // empty body does.
            if (document.isObject()) reply = document.object();
        }
        // The reply may carry a token and the request a password: only what identifies the exchange is logged.
        if (response.error) {
            platform::os_log(accountLog, platform::OSLogType::info, url + " failed: " + response.error->message);
        } else {
            platform::os_log(accountLog, platform::OSLogType::info,
                             url + " status=" + std::to_string(response.statusCode) +
                                 " succ=" + (isSuccess(reply) ? "1" : "0") + " msg=" + message(reply));
        }
        // The error and the reply are passed on independently: a reply parsed alongside an error
        // still arrives. The HTTP status is only logged and never turned into an error here.
        completion(response.error, reply);
    });
}

}  // namespace tamberlo
