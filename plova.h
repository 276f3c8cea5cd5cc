// plova: whole-semitone key shifts of PCM WAV files, as a library. This one header declares
// the whole public interface:
//   wav/status.h       status codes and status_message
//   wav/wav_header.h   the RIFF/WAVE header, parsed and built
//   wav/wav_input.h    InputWindow: any frame of a WAV file by index, streamed
//   wav/wav_output.h   OutputWriter: a WAV file written frame by frame
//   wav/float_audio.h  float audio to 16-bit samples and back, by one rule
//   interp/interp.h    values at fractional frame positions
//   shift/shift_pitch.h  pitch_ratio_for, shift_pitch and shift_pitch_threads
//   shift/shift_stream.h the same conversion as a stream: frames pushed in, shifted frames pulled
// Include it as <plova/plova.h>; everything is in namespace plova. Every file path that it
// takes is UTF-8, on Windows as on every other system.
#pragma once

#include "interp/interp.h"
#include "shift/shift_pitch.h"
#include "shift/shift_stream.h"
#include "wav/float_audio.h"
#include "wav/status.h"
#include "wav/wav_header.h"
#include "wav/wav_input.h"
#include "wav/wav_output.h"
