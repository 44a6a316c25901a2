/*
 * Makes a random QUuid as upper-case text without braces.
 */
#include "platform/foundation/UUID.h"

#include <QUuid>

namespace platform {

std::string UUIDString() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace platform
