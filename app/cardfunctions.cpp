#include "platform/signing/cardprovider.h"
#include "smartcard/pkcs11loader.h"

namespace {

// The signing provider sits below the module loader, so it is handed the loader's forwarders
// as the program starts, here and in every program that stands in for this one.
const bool cardFunctionsHandedDown = (platform::setCardFunctions(pkcs11Forwarders()), true);

} // namespace
