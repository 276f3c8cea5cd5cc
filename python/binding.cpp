// plova._plova, the compiled part of the Python package. Like any program that uses the
// library it calls the installed interface only (<plova/plova.h>). The package's Python layer
// (plova/__init__.py) checks the arguments and raises the exceptions; this layer converts with
// the GIL released and turns a Ctrl-C into the conversion's stop flag.
#include <plova/plova.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// The settings of the plova command, which every conversion here uses.
using plova::CROSSFADE_MS;
using plova::SEGMENT_MS;

// How long a waiting caller sleeps between looks at Python's signals: a Ctrl-C stops a long
// conversion within about this time.
constexpr auto SIGNAL_SLICE = std::chrono::milliseconds(50);

// Conversions in memory of fewer frames than this (6 s at 44.1 kHz) run on the calling thread
// without looking at signals: even on the slowest path (about 0.2 us a frame) they end within
// a few tens of milliseconds, sooner than a Ctrl-C needs, and a thread of their own would cost
// a tenth of a one-second clip's time.
constexpr std::int64_t SHORT_CONVERSION_FRAMES = std::int64_t{1} << 18;

// Runs convert(stop), a conversion that stops once *stop is not 0, with the GIL released, and
// returns its status. A long one runs on a thread of its own while the calling thread waits in
// slices, taking the GIL back between them to let Python run its signal handlers (which it
// does on the main thread only) and to ask `stop_when`, unless it is None, whether it is set
// (is_set(), as a threading.Event). When a handler raises (KeyboardInterrupt from Ctrl-C), the
// stop flag goes up, the conversion is waited for (it closes its output with the frames made
// until then) and the exception propagates; when `stop_when` is set, the same without an
// exception (the status says STATUS_STOPPED). A conversion that waits for its output's reader
// looks at the flag in slices too.
template <class Convert>
int run_interruptible(bool long_run, Convert convert, const py::object& stop_when = py::none()) {
    std::atomic<int> stop{0};
    if (!long_run) {
        const py::gil_scoped_release unlocked;
        return convert(&stop);
    }
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int status = plova::STATUS_OK;
    std::thread worker;
    try {
        worker = std::thread([&] {
            const int s = convert(&stop);
            const std::lock_guard<std::mutex> lock(mutex);
            status = s;
            done = true;
            ended.notify_all();
        });
    } catch (const std::system_error&) { // no thread to be had: convert here, uninterruptible
        const py::gil_scoped_release unlocked;
        return convert(&stop);
    }
    bool interrupted = false;
    {
        const py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(mutex);
        while (!ended.wait_for(lock, SIGNAL_SLICE, [&] { return done; })) {
            lock.unlock();
            bool asked = false;
            {
                const py::gil_scoped_acquire locked;
                interrupted = PyErr_CheckSignals() != 0; // the error stays set for below
                if (!interrupted && !stop_when.is_none()) {
                    try {
                        asked = stop_when.attr("is_set")().cast<bool>();
                    } catch (py::error_already_set& e) { // raised once the conversion ends
                        e.restore();
                        interrupted = true;
                    }
                }
            }
            lock.lock();
            if (interrupted || asked) {
                stop.store(1);
                ended.wait(lock, [&] { return done; });
            }
        }
    }
    worker.join();
    if (interrupted) throw py::error_already_set();
    return status;
}

// One clip in memory, as the core takes it.
struct Clip {
    const std::uint8_t* input = nullptr;
    std::uint8_t* output = nullptr;
    std::int64_t frames = 0;
    std::int32_t sample_rate = 0;
    std::int32_t bits_per_sample = 0;
    std::int32_t channel_count = 0;
    double pitch_ratio = 1.0;
};

// The core's sample layout for a numpy dtype: 8 for uint8, 16 for little-endian int16, else 0.
std::int32_t bits_of(const py::dtype& dtype) {
    const std::string code = py::str(dtype.attr("str"));
    return code == "|u1" ? 8 : code == "<i2" ? 16 : 0;
}

// The clip that `samples` and `out` hold, C-contiguous arrays of one dtype (uint8 or
// little-endian int16) and size, `out` writeable, to convert at `pitch_ratio` (input frames
// per output frame); checked here too, as the Python layer checks them before.
Clip clip_of(const py::array& samples, py::array& out, std::int32_t channel_count,
             std::int32_t sample_rate, double pitch_ratio) {
    Clip c;
    c.bits_per_sample = bits_of(samples.dtype());
    if (c.bits_per_sample == 0 || bits_of(out.dtype()) != c.bits_per_sample)
        throw py::type_error("samples and out must both be uint8 or little-endian int16");
    if ((samples.flags() & py::array::c_style) == 0 || (out.flags() & py::array::c_style) == 0)
        throw py::value_error("samples and out must be C-contiguous");
    if (!out.writeable()) throw py::value_error("out must be writeable");
    if (channel_count != 1 && channel_count != 2) throw py::value_error("1 or 2 channels");
    if (sample_rate < 1) throw py::value_error("the sample rate must be at least 1");
    const auto frame_bytes =
        static_cast<py::ssize_t>(plova::bytes_per_frame(c.bits_per_sample, channel_count));
    if (samples.nbytes() != out.nbytes() || samples.nbytes() % frame_bytes != 0)
        throw py::value_error("samples and out must hold the same whole frames");
    c.input = static_cast<const std::uint8_t*>(samples.data());
    c.output = static_cast<std::uint8_t*>(out.mutable_data());
    c.frames = samples.nbytes() / frame_bytes;
    c.sample_rate = sample_rate;
    c.channel_count = channel_count;
    c.pitch_ratio = pitch_ratio;
    return c;
}

int convert_clip(const Clip& c, std::int32_t threads, const std::atomic<int>* stop) {
    plova::ShiftControl control;
    control.threads = threads;
    control.stop = stop;
    return plova::shift_pitch_memory(c.input, c.output, c.frames, c.sample_rate, c.bits_per_sample,
                                     c.channel_count, c.pitch_ratio, SEGMENT_MS, CROSSFADE_MS,
                                     plova::CHANNEL_MODE_SHIFT_BOTH, control);
}

int shift(const py::array& samples, py::array& out, std::int32_t channel_count,
          std::int32_t sample_rate, double pitch_ratio, std::int32_t threads) {
    const Clip c = clip_of(samples, out, channel_count, sample_rate, pitch_ratio);
    return run_interruptible(
        c.frames >= SHORT_CONVERSION_FRAMES,
        [&](const std::atomic<int>* stop) { return convert_clip(c, threads, stop); });
}

// Converts every clip, each on one thread, on up to `threads` threads that take the next clip
// as they come free. Returns each clip's status; a stop leaves the clips not yet begun with
// STATUS_STOPPED.
std::vector<int> shift_batch(const std::vector<py::array>& samples,
                             const std::vector<py::array>& outs,
                             const std::vector<std::int32_t>& channel_counts,
                             const std::vector<std::int32_t>& sample_rates,
                             const std::vector<double>& pitch_ratios, std::int32_t threads) {
    const std::size_t n = samples.size();
    if (outs.size() != n || channel_counts.size() != n || sample_rates.size() != n ||
        pitch_ratios.size() != n)
        throw py::value_error("one output, channel count, sample rate and ratio per clip");
    std::vector<Clip> clips;
    clips.reserve(n);
    std::int64_t frames = 0;
    for (std::size_t i = 0; i < n; ++i) {
        py::array out = outs[i];
        clips.push_back(
            clip_of(samples[i], out, channel_counts[i], sample_rates[i], pitch_ratios[i]));
        frames += clips.back().frames;
    }
    std::vector<int> status(n, plova::STATUS_STOPPED);
    const auto workers = static_cast<std::size_t>(std::clamp<std::int64_t>(
        threads, 1, static_cast<std::int64_t>(std::max<std::size_t>(n, 1))));
    run_interruptible(frames >= SHORT_CONVERSION_FRAMES, [&](const std::atomic<int>* stop) {
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            while (stop->load() == 0) {
                const std::size_t i = next.fetch_add(1);
                if (i >= n) break;
                status[i] = convert_clip(clips[i], 1, stop);
            }
        };
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < workers; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) { // fewer threads do the same work
                break;
            }
        }
        work();
        for (std::thread& h : helpers)
            h.join();
        return plova::STATUS_OK;
    });
    return status;
}

int shift_file(const py::bytes& src, const py::bytes& dst, double ratio, std::int32_t threads,
               const py::object& stop_when) {
    const std::string input = src;
    const std::string output = dst;
    return run_interruptible(
        true,
        [&](const std::atomic<int>* stop) {
            plova::ShiftControl control;
            control.threads = threads;
            control.stop = stop;
            return plova::shift_pitch_file(input.c_str(), output.c_str(), ratio, SEGMENT_MS,
                                           CROSSFADE_MS, plova::CHANNEL_MODE_SHIFT_BOTH, control);
        },
        stop_when);
}

// Whether writing `dst` may change or hide the file `src`, which a conversion refuses.
bool may_name_input(const py::bytes& src, const py::bytes& dst) {
    const std::string input = src;
    const std::string output = dst;
    const py::gil_scoped_release unlocked;
    return plova::may_name_input_file(input.c_str(), output.c_str());
}

// One float type's conversion of `samples` to 16-bit samples at `pcm`, when `samples` holds
// C-contiguous values of that type in the native byte order: sets *nans to the number of NaNs
// (written as 0) and returns true; returns false, leaving all untouched, for another type.
template <class Real>
bool float_to_int16(const py::array& samples, std::int16_t* pcm, std::int64_t* nans) {
    if (!py::isinstance<py::array_t<Real, py::array::c_style>>(samples)) return false;
    const auto* values = static_cast<const Real*>(samples.data());
    const std::int64_t count = samples.size();
    const py::gil_scoped_release unlocked;
    *nans = plova::float_audio_to_pcm16(values, count, pcm);
    return true;
}

// Float audio in `samples` (C-contiguous float32, float64 or long double values in the native
// byte order) as 16-bit samples in `out` (C-contiguous native int16, as many), by the
// library's float rule. Returns the number of NaNs, written as 0.
std::int64_t to_int16(const py::array& samples, py::array& out) {
    if (!py::isinstance<py::array_t<std::int16_t, py::array::c_style>>(out) || !out.writeable())
        throw py::type_error("out must be a writeable C-contiguous int16 array");
    if (out.size() != samples.size())
        throw py::value_error("samples and out must hold as many values");
    auto* pcm = static_cast<std::int16_t*>(out.mutable_data());
    std::int64_t nans = 0;
    if (!float_to_int16<float>(samples, pcm, &nans) &&
        !float_to_int16<double>(samples, pcm, &nans) &&
        !float_to_int16<long double>(samples, pcm, &nans))
        throw py::type_error("samples must be C-contiguous float32, float64 or long double");
    return nans;
}

// One pair of types' conversion of `pcm` to float audio at `out`, when the arrays are
// C-contiguous of those types: returns true, or false, leaving all untouched.
template <class Sample, class Real> bool pcm_to_float(const py::array& pcm, py::array& out) {
    if (!py::isinstance<py::array_t<Sample, py::array::c_style>>(pcm) ||
        !py::isinstance<py::array_t<Real, py::array::c_style>>(out))
        return false;
    const auto* samples = static_cast<const Sample*>(pcm.data());
    auto* values = static_cast<Real*>(out.mutable_data());
    const std::int64_t count = pcm.size();
    const py::gil_scoped_release unlocked;
    if constexpr (sizeof(Sample) == 1)
        plova::pcm8_to_float_audio(samples, count, values);
    else
        plova::pcm16_to_float_audio(samples, count, values);
    return true;
}

// The uint8 or int16 samples of `pcm` as float audio in `out` (float32 or float64, as many),
// both C-contiguous in the native byte order, by the library's float rule.
void to_float(const py::array& pcm, py::array& out) {
    if (!out.writeable()) throw py::value_error("out must be writeable");
    if (out.size() != pcm.size()) throw py::value_error("pcm and out must hold as many values");
    if (!pcm_to_float<std::uint8_t, float>(pcm, out) &&
        !pcm_to_float<std::uint8_t, double>(pcm, out) &&
        !pcm_to_float<std::int16_t, float>(pcm, out) &&
        !pcm_to_float<std::int16_t, double>(pcm, out))
        throw py::type_error("pcm must be uint8 or int16 and out float32 or float64, both "
                             "C-contiguous");
}

// What a complete conversion of `src` is: its canonical header (the input's format and whole
// frames, as the converter reads them), its size in bytes and the seconds of audio it holds.
// Returns the status of the look at the input, then those three (empty, 0 and 0 unless the
// status is STATUS_OK). Reads the input's header only.
py::tuple complete_output(const py::bytes& src) {
    const std::string input = src;
    std::int32_t rate = 0, bits = 0, channels = 0, length = 0;
    std::int64_t data_size = 0;
    int status = plova::STATUS_OK;
    {
        const py::gil_scoped_release unlocked;
        status = plova::probe_input_wav(input.c_str(), &rate, &bits, &channels, &data_size);
    }
    if (status != plova::STATUS_OK) return py::make_tuple(status, py::bytes(), 0, 0.0);
    const std::int64_t frame_bytes = plova::bytes_per_frame(bits, channels);
    const std::int64_t frames = data_size / frame_bytes;
    plova::WavHeader header;
    plova::build_wav_header(&header, rate, bits, channels, frames * frame_bytes, &length);
    return py::make_tuple(
        status,
        py::bytes(reinterpret_cast<const char*>(header.bytes), static_cast<std::size_t>(length)),
        length + frames * frame_bytes, static_cast<double>(frames) / static_cast<double>(rate));
}

// One stream of the package's Stream: the library's stream, used by one call at a time (a
// second thread's call while one works with the GIL released is refused, not waited for).
class StreamHandle {
  public:
    StreamHandle() = default;
    StreamHandle(const StreamHandle&) = delete;
    StreamHandle& operator=(const StreamHandle&) = delete;
    ~StreamHandle() { plova::close_shift_stream(&stream_); }

    int open(std::int32_t sample_rate, std::int32_t channels, double pitch_ratio,
             double max_pitch_ratio, std::int32_t segment_ms, std::int32_t crossfade_ms,
             std::int32_t channel_mode) {
        const Use use(this);
        plova::ShiftStreamSettings settings;
        settings.sample_rate = sample_rate;
        settings.channel_count = channels;
        settings.pitch_ratio = pitch_ratio;
        settings.max_pitch_ratio = max_pitch_ratio;
        settings.segment_ms = segment_ms;
        settings.crossfade_ms = crossfade_ms;
        settings.channel_mode = channel_mode;
        const int status = plova::open_shift_stream(&stream_, settings);
        if (status == plova::STATUS_OK) channels_ = channels;
        return status;
    }

    std::int64_t latency() {
        const Use use(this);
        return plova::stream_latency(&stream_);
    }

    // Pushes the frames of `chunk` (C-contiguous native int16, whole frames) and pulls every
    // frame that is ready meanwhile, with the GIL released. Returns the status, the frames made
    // (an int16 array shaped (frames, channels) whose first `made` rows hold them) and made.
    py::tuple process(const py::array& chunk) {
        if (!py::isinstance<py::array_t<std::int16_t, py::array::c_style>>(chunk))
            throw py::type_error("chunk must be a C-contiguous int16 array");
        const Use use(this);
        if (channels_ == 0 || chunk.size() % channels_ != 0)
            throw py::value_error("chunk must hold whole frames of an open stream");
        const std::int64_t count = chunk.size() / channels_;
        const auto* frames = static_cast<const std::int16_t*>(chunk.data());
        // Every push takes at most the frames given, and makes at most as many ready.
        const std::int64_t room = plova::stream_frames_ready(&stream_) + count;
        py::array_t<std::int16_t> out(
            {static_cast<py::ssize_t>(room), static_cast<py::ssize_t>(channels_)});
        std::int16_t* place = out.mutable_data();
        std::int64_t pushed = 0, made = 0;
        int status = plova::STATUS_OK;
        {
            const py::gil_scoped_release unlocked;
            status = pull(place, room, &made);
            while (status == plova::STATUS_OK && pushed < count) {
                std::int64_t taken = 0;
                status = plova::push_stream_frames(&stream_, frames + pushed * channels_,
                                                   count - pushed, &taken);
                pushed += taken;
                const std::int64_t before = made;
                if (status == plova::STATUS_OK) status = pull(place, room, &made);
                // A push that takes nothing leaves frames to pull; none made is a stall.
                if (status == plova::STATUS_OK && taken == 0 && made == before)
                    status = plova::STATUS_STREAM_ENDED;
            }
        }
        return py::make_tuple(status, out, made);
    }

    // Ends the input and pulls the rest, with the GIL released: the status, the frames (as
    // process gives them) and their count.
    py::tuple finish() {
        const Use use(this);
        int status = plova::finish_shift_stream(&stream_);
        const std::int64_t room = plova::stream_frames_ready(&stream_);
        py::array_t<std::int16_t> out(
            {static_cast<py::ssize_t>(room), static_cast<py::ssize_t>(std::max(channels_, 1))});
        std::int16_t* place = out.mutable_data();
        std::int64_t made = 0;
        if (status == plova::STATUS_OK) {
            const py::gil_scoped_release unlocked;
            status = pull(place, room, &made);
        }
        return py::make_tuple(status, out, made);
    }

    int set_ratio(double pitch_ratio) {
        const Use use(this);
        return plova::set_stream_ratio(&stream_, pitch_ratio);
    }

    int set_key(std::int32_t semitones) {
        const Use use(this);
        return plova::set_stream_key(&stream_, semitones);
    }

    void close() {
        const Use use(this);
        plova::close_shift_stream(&stream_);
        channels_ = 0;
    }

  private:
    // Marks the stream in use for one call; a call from another thread meanwhile raises.
    class Use {
      public:
        explicit Use(StreamHandle* handle) : handle_(handle) {
            if (handle_->busy_.exchange(true))
                throw py::value_error("the stream is in use by another thread");
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { handle_->busy_.store(false); }

      private:
        StreamHandle* handle_;
    };

    // Pulls every ready frame into `place` (room for `room` frames) after the `*made` there.
    int pull(std::int16_t* place, std::int64_t room, std::int64_t* made) {
        for (;;) {
            std::int64_t got = 0;
            const int status =
                plova::pull_stream_frames(&stream_, place + *made * channels_, room - *made, &got);
            *made += got;
            if (status != plova::STATUS_OK || got == 0) return status;
        }
    }

    plova::ShiftStream stream_;
    std::int32_t channels_ = 0; // 0 until opened, and once closed
    std::atomic<bool> busy_{false};
};

} // namespace

PYBIND11_MODULE(_plova, m) {
    m.doc() = "The compiled part of plova: conversions through the library's public interface. "
              "Use the functions of the plova package, which check their arguments.";
    m.attr("__version__") = PLOVA_VERSION;
    m.attr("SEGMENT_MS") = SEGMENT_MS;
    m.attr("CROSSFADE_MS") = CROSSFADE_MS;
    m.attr("STATUS_OK") = plova::STATUS_OK;
    m.attr("STATUS_FILE_ERROR") = plova::STATUS_FILE_ERROR;
    m.attr("STATUS_WRITE_ERROR") = plova::STATUS_WRITE_ERROR;
    m.attr("STATUS_STOPPED") = plova::STATUS_STOPPED;
    m.attr("STATUS_NO_MEMORY") = plova::STATUS_NO_MEMORY;
    m.attr("STATUS_BAD_FORMAT") = plova::STATUS_BAD_FORMAT;
    m.attr("STATUS_BAD_SETTING") = plova::STATUS_BAD_SETTING;
    m.attr("STATUS_STREAM_ENDED") = plova::STATUS_STREAM_ENDED;
    m.attr("STREAM_MAX_LATENCY") = plova::SHIFT_STREAM_MAX_LATENCY;

    py::class_<StreamHandle>(m, "StreamHandle",
                             "The library's stream, for plova.Stream, which checks the "
                             "arguments and raises the exceptions.")
        .def(py::init<>())
        .def("open", &StreamHandle::open, py::arg("sample_rate"), py::arg("channels"),
             py::arg("pitch_ratio"), py::arg("max_pitch_ratio"), py::arg("segment_ms"),
             py::arg("crossfade_ms"), py::arg("channel_mode"),
             "Opens the stream; returns the status.")
        .def("latency", &StreamHandle::latency, "The latency in frames.")
        .def("process", &StreamHandle::process, py::arg("chunk").noconvert(),
             "Pushes C-contiguous int16 frames and pulls what is ready, with the GIL released; "
             "returns (status, frames, made): the first `made` rows of frames hold them.")
        .def("finish", &StreamHandle::finish,
             "Ends the input and pulls the rest, as process returns it.")
        .def("set_ratio", &StreamHandle::set_ratio, py::arg("pitch_ratio"),
             "Changes the ratio from the next segment start; returns the status.")
        .def("set_key", &StreamHandle::set_key, py::arg("semitones"),
             "Changes the key from the next segment start; returns the status.")
        .def("close", &StreamHandle::close, "Frees the stream.");
    m.def("ratio", &plova::pitch_ratio_for, py::arg("semitones"),
          "The pitch ratio of a key shift, exactly as the plova command computes it.");
    m.def("status_message", &plova::status_message, py::arg("status"),
          "What a status code means, in words.");
    m.def("shift", &shift, py::arg("samples").noconvert(), py::arg("out").noconvert(),
          py::arg("channel_count"), py::arg("sample_rate"), py::arg("pitch_ratio"),
          py::arg("threads"),
          "Converts C-contiguous uint8 or little-endian int16 frames into `out` at a pitch "
          "ratio, with the GIL released; returns the status.");
    m.def("shift_batch", &shift_batch, py::arg("samples"), py::arg("outs"),
          py::arg("channel_counts"), py::arg("sample_rates"), py::arg("pitch_ratios"),
          py::arg("threads"),
          "shift for every clip, on up to `threads` threads; returns each clip's status.");
    m.def("shift_file", &shift_file, py::arg("src"), py::arg("dst"), py::arg("pitch_ratio"),
          py::arg("threads"), py::arg("stop") = py::none(),
          "Converts the WAV file `src` (a path as bytes) into `dst` at a pitch ratio as the plova "
          "command does, "
          "with the GIL released; returns the status. Stops (STATUS_STOPPED) once `stop`, "
          "unless None, says so by is_set().");
    m.def("may_name_input", &may_name_input, py::arg("src"), py::arg("dst"),
          "Whether writing the file `dst` may change or hide the file `src` (paths as bytes), "
          "which a conversion refuses: the same file, or the same file through an overlay file "
          "system.");
    m.def("to_int16", &to_int16, py::arg("samples").noconvert(), py::arg("out").noconvert(),
          "Float audio (C-contiguous float32, float64 or long double) as int16 samples in "
          "`out`, by the library's float rule; returns the number of NaNs, written as 0.");
    m.def("to_float", &to_float, py::arg("pcm").noconvert(), py::arg("out").noconvert(),
          "uint8 or int16 samples as float audio (float32 or float64) in `out`, by the "
          "library's float rule.");
    m.def("complete_output", &complete_output, py::arg("src"),
          "The status of a look at the WAV file `src` (a path as bytes), and the header, size "
          "and seconds of audio of its complete conversion (empty, 0, 0 unless the status is "
          "0).");
}
