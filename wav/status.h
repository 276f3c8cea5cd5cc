// Status codes returned by every operation that can fail; 0 is success.
#pragma once

namespace plova {

constexpr int STATUS_OK = 0;
constexpr int STATUS_FILE_ERROR = 1;         // open, position or read failed
constexpr int STATUS_WRITE_ERROR = 2;        // a write to the output came up short
constexpr int STATUS_STOPPED = 3;            // stopped at the caller's request
constexpr int STATUS_NO_MEMORY = 7;          // a buffer could not be allocated
constexpr int STATUS_ALREADY_OPEN = 16;      // the reader or writer given is open already
constexpr int STATUS_BAD_SETTING = 22;       // a setting is out of range (shift_stream.h)
constexpr int STATUS_HEADER_INCOMPLETE = 23; // header buffer too short to decide; try longer
constexpr int STATUS_STREAM_ENDED = 32;      // the stream takes no more frames (shift_stream.h)
constexpr int STATUS_BAD_FORMAT = 58;        // not a usable RIFF/WAVE PCM file
constexpr int STATUS_NOT_FOUND = 63;         // probe_wav_file could not open its file
constexpr int STATUS_USAGE = -1;             // too few command-line arguments

// A short English text for a status code, such as "not a WAV file plova can read" for
// STATUS_BAD_FORMAT; "unknown status" for a value that is none of the above. The command line
// prints none of these: its status is its only report.
const char* status_message(int status);

} // namespace plova
