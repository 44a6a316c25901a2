/*
 * Prints errors in the platform's form, builds OSStatus and write errors, and shows four-character
 * codes as text.
 */
#include "platform/foundation/NSError.h"

#include <cctype>

namespace platform {

std::string NSError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

// The what() text is built once here, so the pointer it returns stays valid as long as the
// exception lives.
NSErrorException::NSErrorException(NSError error) : error_(std::move(error)), what_(error_.description()) {}

NSError makeOSStatusError(OSStatus status, const std::string& description) {
    return NSError{NSOSStatusErrorDomain, status, description};
}

NSError makeWriteError(int systemError, OSStatus status, const std::string& description) {
    if (systemError != 0) return NSError{NSPOSIXErrorDomain, systemError, description};
    return makeOSStatusError(status, description);
}

// Reads the bytes from the most significant down: 'WAVE' gives "WAVE". Any unprintable byte, such
// as a zero, gives the signed decimal instead, so 0xFFFFFFFF gives "-1".
std::string fourCharCodeString(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned char c = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (!std::isprint(c)) return std::to_string(static_cast<int32_t>(code));
        text += static_cast<char>(c);
    }
    return text;
}

}  // namespace platform
