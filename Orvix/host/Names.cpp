// The exported names and texts: the library's version, command names and result texts.
#include "BuildConfig.h"
#include "orvix.h"
#include "wire/FuncMgr.h"

namespace {
// The returned texts are string literals, so the pointer stays valid and the caller frees nothing.
// Codes are matched as positive numbers: Orvix_ListDevices returns its errors negated, so a caller
// has to turn -ORVIX_NOT_INIT back into ORVIX_NOT_INIT first, or it gets the default text.
const char* ResultText(int code) {
    switch (code) {
        case ORVIX_OK: return "done";
        case ORVIX_NO_DEVICE: return "no reachable device under this identifier";
        case ORVIX_TIMEOUT: return "no answer within the command time-out";
        case ORVIX_FAILED: return "the device answered with a result other than 0";
        case ORVIX_NOT_INIT: return "the library is not initialised";
        case ORVIX_BUFFER_SMALL: return "the answer does not fit the buffer";
        case ORVIX_BAD_REQUEST: return "bad request: null argument or length out of range";
        case ORVIX_ONLINE: return "the device is on line";
        case ORVIX_SEARCH_FAILED: return "the discovery broadcast could not be sent";
        case ORVIX_CONN_LOST:
            return "the connection ended before the answer arrived; the device may or may not "
                   "have carried the command out";
        case ORVIX_EXCEPTION: return "internal error";
        case ORVIX_IN_CALLBACK:
            return "command to a device from inside its own callback; nothing was sent";
        default: return "unknown result code";
    }
}
}  // namespace

extern "C" {

ORVIX_API const char* Orvix_Version(void) { return ORVIX_VERSION_STRING; }

// Hands on the command table's result unchanged. CommonProcess tests the same result for null and
// for an empty string before it uses it, and callers here need both tests too.
ORVIX_API const char* Orvix_CommandName(uint16_t code) { return cmd::NameOf(code); }

ORVIX_API const char* Orvix_StrError(int code) { return ResultText(code); }

}  // extern "C"
