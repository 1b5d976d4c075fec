// quillet._quillet: the Python binding of the C interface (quillet.h). Every
// call releases the GIL while the library works; the callbacks take it back
// to call Python, and to run the handlers of signals that came meanwhile. A
// failed call raises quillet.Error with its status and the status's text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "quillet/quillet.h"

namespace py = pybind11;

namespace {

// Exposes the C interface to Python as functions that take paths or NumPy arrays and return
// nothing, an array or a dict. Each function turns its arguments into a Call, which fills the C
// options and runs one library function without the GIL. While that runs, the static callbacks
// take the GIL back, call the Python objects and store an exception that one of them raises.
// Call::run then raises that exception, or g_error for a failed status. Results are built
// afterwards, with the GIL held again.
py::object g_error;  // quillet.Error, set at import

// A text of the library (messages, paths: bytes as the file system has them)
// as Python's os.fsdecode gives it, so that a name that is not UTF-8 comes
// out as it went in.
py::str fsText(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Raises quillet.Error(status, text, detail).
[[noreturn]] void raise(quillet_status status, const std::string& detail = {}) {
    std::string text = quillet_status_text(status);
    if (!detail.empty()) text += ": " + detail;
    PyErr_SetObject(g_error.ptr(), py::make_tuple(static_cast<int>(status), fsText(text)).ptr());
    throw py::error_already_set();
}

// A cancel request that Python code may hand to several calls.
class Cancel {
public:
    Cancel() : cancel_(quillet_cancel_new(), quillet_cancel_free) {
        if (!cancel_) throw std::bad_alloc();
    }
    void request() { quillet_cancel_request(cancel_.get()); }
    // Lends the pointer without giving up ownership, so the Cancel must outlive the call that uses
    // it.
    quillet_cancel* get() const { return cancel_.get(); }

private:
    std::unique_ptr<quillet_cancel, void (*)(quillet_cancel*)> cancel_;
};

// The options of one call with Python callbacks. A callback that raises
// stops the run; its exception is raised again when the call returns.
class Call {
public:
    Call(double resolution, int inputType, int outputType, py::object progress, py::object message,
         const Cancel* cancel, int threads = 0)
        : progress_(std::move(progress)), message_(std::move(message)) {
        quillet_options_init(&options_);
        options_.threads = threads;
        options_.resolution = resolution;
        options_.input_type = inputType;
        options_.output_type = outputType;
        options_.user = this;
        // The progress hook also stops a run whose message callback raised,
        // and one that a signal interrupts (KeyboardInterrupt on SIGINT).
        options_.progress = onProgress;
        // Messages are always read: those that tell why a run failed go into
        // its exception.
        options_.message = onMessage;
        if (cancel != nullptr) options_.cancel = cancel->get();
    }

    const quillet_options* options() const { return &options_; }
    void acceptTruncated(bool accept) { options_.accept_truncated = accept ? 1 : 0; }

    // Runs work with the GIL released and raises for a failed status, naming
    // detail (lasDetail instead for a cloud file that failed, when given).
    template <class Work>
    void run(Work&& work, const std::string& detail, const std::string& lasDetail = {}) {
        quillet_status status;
        {
            py::gil_scoped_release release;
            status = work(&options_);
        }
        if (pending_) {
            pending_->restore();
            throw py::error_already_set();
        }
        const bool cloudFailed = status == QUILLET_ERR_OPEN_LAS || status == QUILLET_ERR_CUT_SHORT;
        const std::string& named = cloudFailed && !lasDetail.empty() ? lasDetail : detail;
        if (status != QUILLET_OK) raise(status, reasons_.empty() ? named : named + " (" + reasons_ + ")");
    }

private:
    static int onProgress(void* user, int percent) {
        auto* self = static_cast<Call*>(user);
        py::gil_scoped_acquire acquire;
        if (self->pending_) return 1;
        // The handlers of signals that came while the library worked run
        // here (on the main thread): one that raises stops the run.
        if (PyErr_CheckSignals() != 0) {
            self->pending_.emplace();
            return 1;
        }
        if (self->progress_.is_none()) return 0;
        try {
            // A true result asks the run to stop; None goes on.
            return py::bool_(self->progress_(percent)) ? 1 : 0;
        } catch (py::error_already_set& e) {
            self->pending_.emplace(std::move(e));
            return 1;
        }
    }
    static void onMessage(void* user, const char* text) {
        auto* self = static_cast<Call*>(user);
        self->noteReason(text);
        if (self->message_.is_none()) return;
        py::gil_scoped_acquire acquire;
        if (self->pending_) return;
        try {
            self->message_(fsText(text));
        } catch (py::error_already_set& e) {
            self->pending_.emplace(std::move(e));
        }
    }

    // Keeps the library's texts that name the cause of a failure (a file
    // that could not be written and where the finished archive was kept
    // then, a point that is no number, a grid too large, a full disk).
    void noteReason(const char* text) {
        static constexpr const char* kCauses[] = {"Failed to write ",
                                                  "The finished archive was kept as ",
                                                  "Point ",
                                                  "The grid would have ",
                                                  "The output needs ",
                                                  "The grid cannot be built",
                                                  "The coordinates reach ",
                                                  "Points outside ",
                                                  "Block file ",
                                                  "Cannot open ",
                                                  "The input holds ",
                                                  "Resolution must ",
                                                  "ERROR: "};
        for (const char* cause : kCauses) {
            if (std::strncmp(text, cause, std::strlen(cause)) != 0) continue;
            std::string line(text);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!reasons_.empty()) reasons_ += "; ";
            reasons_ += line;
            return;
        }
    }

    quillet_options options_;
    py::object progress_, message_;
    std::string reasons_;
    // The first exception raised by a callback; later ones cannot replace it, since both callbacks
    // check it before calling Python.
    std::optional<py::error_already_set> pending_;
};

const Cancel* cancelOf(const py::object& cancel) {
    if (cancel.is_none()) return nullptr;
    if (!py::isinstance<Cancel>(cancel))
        throw py::type_error("cancel must be a quillet.Cancel or None, not " +
                             std::string(py::str(py::type::of(cancel).attr("__name__"))));
    return &cancel.cast<const Cancel&>();
}

// Matches the exact lower-case names; any other text is a ValueError raised before the library is
// called.
int inputType(const std::string& name) {
    if (name == "detect") return QUILLET_INPUT_DETECT;
    if (name == "las") return QUILLET_INPUT_LAS;
    if (name == "xyz") return QUILLET_INPUT_XYZ_BINARY;
    throw py::value_error("input_type must be 'detect', 'las' or 'xyz', not '" + name + "'");
}

int outputType(const std::string& name) {
    if (name == "las") return QUILLET_OUTPUT_LAS;
    if (name == "xyz") return QUILLET_OUTPUT_XYZ_BINARY;
    if (name == "ascii") return QUILLET_OUTPUT_XYZ_ASCII;
    if (name == "laz") return QUILLET_OUTPUT_LAZ;
    throw py::value_error("output_type must be 'las', 'laz', 'xyz' or 'ascii', not '" + name + "'");
}

void compressFile(const std::string& input, const std::string& output, double resolution,
                  const std::string& type, py::object progress, py::object message, py::object cancel,
                  int threads, bool acceptTruncated) {
    Call call(resolution, inputType(type), QUILLET_OUTPUT_LAS, std::move(progress), std::move(message),
              cancelOf(cancel), threads);
    call.acceptTruncated(acceptTruncated);
    call.run(
        [&](const quillet_options* o) { return quillet_compress_file(input.c_str(), output.c_str(), o); },
        input);
}

// The array type converts other element types and layouts to contiguous doubles, row by row as x,
// y, z. An array that already has this form is read in place, so it must not be changed while the
// call runs.
void compressArray(py::array_t<double, py::array::c_style | py::array::forcecast> points,
                   const std::string& output, double resolution, py::object progress, py::object message,
                   py::object cancel, int threads) {
    if (points.ndim() != 2 || points.shape(1) != 3)
        throw py::value_error("points must be an array of shape (N, 3)");
    Call call(resolution, QUILLET_INPUT_DETECT, QUILLET_OUTPUT_LAS, std::move(progress), std::move(message),
              cancelOf(cancel), threads);
    const double* data = points.data();
    // Counts points, not numbers: shape (1000, 3) gives 1000, and the library reads 3000 doubles.
    // The points parameter keeps data alive throughout the run.
    const auto n = static_cast<int64_t>(points.shape(0));
    call.run(
        [&](const quillet_options* o) { return quillet_compress_interleaved(data, n, output.c_str(), o); },
        output);
}

void decompressFile(const std::string& input, const std::string& output, const std::string& type,
                    py::object progress, py::object message, py::object cancel, int threads) {
    Call call(1.0, QUILLET_INPUT_DETECT, outputType(type), std::move(progress), std::move(message),
              cancelOf(cancel), threads);
    call.run(
        [&](const quillet_options* o) { return quillet_decompress_file(input.c_str(), output.c_str(), o); },
        input);
}

py::array_t<double> decompressArray(const std::string& input, py::object progress, py::object message,
                                    py::object cancel, int threads) {
    Call call(1.0, QUILLET_INPUT_DETECT, QUILLET_OUTPUT_LAS, std::move(progress), std::move(message),
              cancelOf(cancel), threads);
    quillet_cloud* raw = nullptr;
    call.run([&](const quillet_options* o) { return quillet_decompress(input.c_str(), o, &raw); }, input);
    // Owns the cloud from here on, so it is freed also when creating the array or copying into it
    // fails.
    const std::unique_ptr<quillet_cloud, void (*)(quillet_cloud*)> cloud(raw, quillet_cloud_free);
    const int64_t n = quillet_cloud_count(cloud.get());
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(3)});
    // Taken while the GIL is held; the copy below then works on the bare pointer. No other Python
    // code can reach the new array yet.
    double* into = out.mutable_data();
    quillet_status status;
    {
        py::gil_scoped_release release;
        status = quillet_cloud_copy_interleaved(cloud.get(), into, n);
    }
    if (status != QUILLET_OK) raise(status, input);
    return out;
}

py::dict info(const std::string& path, py::object progress, py::object cancel) {
    // Passes None for message, so messages of this call do not reach Python.
    Call call(1.0, QUILLET_INPUT_DETECT, QUILLET_OUTPUT_LAS, std::move(progress), py::none(),
              cancelOf(cancel));
    quillet_info i{};
    call.run([&](const quillet_options* o) { return quillet_info_read(path.c_str(), o, &i); }, path);
    py::dict d;
    d["file_base"] = std::string(i.file_base);
    d["version"] = std::string(i.version);
    d["bounds"] =
        py::dict(py::arg("min_x") = i.min_x, py::arg("max_x") = i.max_x, py::arg("min_y") = i.min_y,
                 py::arg("max_y") = i.max_y, py::arg("min_z") = i.min_z, py::arg("max_z") = i.max_z);
    d["resolution"] = i.resolution;
    d["voxel_size"] = i.voxel_size;
    d["tiles_x"] = i.tiles_x;
    d["tiles_y"] = i.tiles_y;
    d["tiles_used"] = i.tiles_used;
    d["blocks"] = i.blocks;
    d["points"] = i.points;
    d["archive_bytes"] = i.archive_bytes;
    return d;
}

py::dict verify(const std::string& original, const std::string& archive, const std::string& type,
                py::object cancel) {
    Call call(1.0, inputType(type), QUILLET_OUTPUT_LAS, py::none(), py::none(), cancelOf(cancel));
    quillet_check c{};
    call.run(
        [&](const quillet_options* o) { return quillet_verify(original.c_str(), archive.c_str(), o, &c); },
        archive, original);
    py::dict d;
    d["ok"] = c.passed != 0;
    d["bound"] = c.bound;
    d["points_in"] = c.points_in;
    d["points_out"] = c.points_out;
    d["missing"] = c.missing;
    d["stray"] = c.stray;
    d["max_dx"] = c.max_displacement[0];
    d["max_dy"] = c.max_displacement[1];
    d["max_dz"] = c.max_displacement[2];
    return d;
}

// (announced, held) of a LAS file (quillet_las_records), or None when it is
// no LAS file.
py::object lasRecords(const std::string& path) {
    int64_t announced = 0, held = -1;
    quillet_status status;
    {
        const py::gil_scoped_release release;
        status = quillet_las_records(path.c_str(), &announced, &held);
    }
    if (status != QUILLET_OK) return py::none();
    return py::make_tuple(announced, held);
}

}  // namespace

PYBIND11_MODULE(_quillet, m) {
    m.doc() = "The compiled part of quillet: the library's C interface.";
    g_error = py::module_::import("quillet._errors").attr("Error");
    py::class_<Cancel>(m, "Cancel", "A cancel request for running calls; request() may come from any thread.")
        .def(py::init<>())
        .def("request", &Cancel::request);
    m.def("compress_file", &compressFile, py::arg("input"), py::arg("output"), py::arg("resolution"),
          py::arg("input_type") = "detect", py::arg("progress") = py::none(), py::arg("message") = py::none(),
          py::arg("cancel") = py::none(), py::arg("threads") = 0, py::arg("accept_truncated") = false);
    m.def("compress_array", &compressArray, py::arg("points"), py::arg("output"), py::arg("resolution"),
          py::arg("progress") = py::none(), py::arg("message") = py::none(), py::arg("cancel") = py::none(),
          py::arg("threads") = 0);
    m.def("decompress_file", &decompressFile, py::arg("input"), py::arg("output"),
          py::arg("output_type") = "las", py::arg("progress") = py::none(), py::arg("message") = py::none(),
          py::arg("cancel") = py::none(), py::arg("threads") = 0);
    m.def("decompress_array", &decompressArray, py::arg("input"), py::arg("progress") = py::none(),
          py::arg("message") = py::none(), py::arg("cancel") = py::none(), py::arg("threads") = 0);
    m.def("info", &info, py::arg("path"), py::arg("progress") = py::none(), py::arg("cancel") = py::none());
    m.def("verify", &verify, py::arg("original"), py::arg("archive"), py::arg("input_type") = "detect",
          py::arg("cancel") = py::none());
    m.def("las_records", &lasRecords, py::arg("path"));
    m.attr("library_version") = quillet_version();
    m.attr("header_version") = QUILLET_VERSION_STRING;
}
