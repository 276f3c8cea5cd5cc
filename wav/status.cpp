#include "wav/status.h"

namespace plova {

const char* status_message(int status) {
    switch (status) {
    case STATUS_OK:
        return "done";
    case STATUS_FILE_ERROR:
        return "a file could not be opened, positioned or read";
    case STATUS_WRITE_ERROR:
        return "a write to the output came up short";
    case STATUS_STOPPED:
        return "stopped at the caller's request";
    case STATUS_NO_MEMORY:
        return "out of memory";
    case STATUS_ALREADY_OPEN:
        return "the reader or writer is open already";
    case STATUS_BAD_SETTING:
        return "a setting is out of range";
    case STATUS_STREAM_ENDED:
        return "the stream takes no more frames";
    case STATUS_HEADER_INCOMPLETE:
        return "the header does not fit in the bytes given";
    case STATUS_BAD_FORMAT:
        return "not a WAV file plova can read";
    case STATUS_NOT_FOUND:
        return "the file could not be opened";
    case STATUS_USAGE:
        return "too few arguments";
    default:
        return "unknown status";
    }
}

} // namespace plova
