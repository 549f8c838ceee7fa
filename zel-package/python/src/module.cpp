// zel_package._core: the library as a Python extension module. The records
// and lists come from records.hpp; this file adds the error classes and the
// functions that read, check and write a whole application.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <new>
#include <string>
#include <string_view>

#include "columns.hpp"
#include "records.hpp"
#include "zel_package/application.hpp"
#include "zel_package/json.hpp"
#include "zel_package/tile_memory.hpp"
#include "zel_package/writer.hpp"

namespace zel_python {
namespace {

// ---------------------------------------------------------------------------
// Errors: PackageError and one subclass per variant, named so as not to
// shadow Python's built-in exceptions.

struct ErrorClasses {
    // Base of the other classes here except `json`, which derives from ValueError instead, so
    // `except PackageError` does not catch a fault in a JSON model.
    py::object package_error;
    py::object capnp;
    py::object io;
    py::object utf8;
    py::object schema_enum;
    py::object invalid;
    py::object json;
    // An Io error of a file, which is also the OSError that open() raises.
    py::object not_found;
    py::object permission;
    py::object is_directory;
    py::object os_error;
};

// The members start as null objects and are filled by add_errors, so nothing may raise through
// them before that has run. The object is allocated and not deleted, which keeps the destructors
// of its Python references from running after the interpreter is gone.
ErrorClasses& error_classes() {
    static ErrorClasses* classes = new ErrorClasses();  // lives as long as the interpreter
    return *classes;
}

// Python splits the dotted name at its last dot, so the class reports `zel_package` as its module
// although it is stored as an attribute of the extension module. A failure to create it leaves a
// Python error set, which is passed on.
py::object new_exception(py::module_& module, const char* name, py::handle base, const char* doc) {
    const std::string qualified = std::string("zel_package.") + name;
    auto type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
    if (!type) {
        throw py::error_already_set();
    }
    module.attr(name) = type;
    return type;
}

/// A subclass of both PackageIoError and the built-in `os_base`, whose str()
/// is the diagnostic form as for every PackageError, not OSError's.
py::object new_os_exception(py::module_& module, const char* name, py::handle io, PyObject* os_base,
                            const char* doc) {
    // OSError defines a `__str__` of its own, which would come before BaseException's in the
    // method resolution order and print the errno form once `errno` and `strerror` are set. An
    // entry in the class's own dictionary is found first, and prints the single constructor
    // argument.
    py::dict members;
    members["__str__"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyExc_BaseException))
                             .attr("__str__");
    const std::string qualified = std::string("zel_package.") + name;
    // With both bases, the same exception is caught by `except PackageIoError` and by, for
    // example, `except FileNotFoundError`. The tuple is a temporary, which lives until the end of
    // this statement and so through the call.
    auto type = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        qualified.c_str(), doc, py::make_tuple(io, py::handle(os_base)).ptr(), members.ptr()));
    if (!type) {
        throw py::error_already_set();
    }
    module.attr(name) = type;
    return type;
}

void add_errors(py::module_& module) {
    ErrorClasses& classes = error_classes();
    // The order of these assignments matters: a class must exist before it is used as a base.
    // `package_error` comes first, and `io` before the four classes that also derive from an
    // OSError type.
    classes.package_error = new_exception(
        module, "PackageError", PyExc_Exception,
        "A package, or an application, that the library refuses. `variant` names the kind (\"Capnp\", \"Io\", "
        "\"Utf8\", \"SchemaEnum\", \"Invalid\"), `message` is what it carries, and str() is the one-line "
        "diagnostic form, such as Invalid(\"build digest mismatch\").");
    classes.capnp = new_exception(module, "CapnpError", classes.package_error,
                                  "A message that cannot be framed or read, or a malformed pointer.");
    classes.io = new_exception(module, "PackageIoError", classes.package_error,
                               "A file that cannot be read or written, a payload that does not decompress, "
                               "or a read over its memory budget.");
    classes.utf8 = new_exception(module, "Utf8Error", classes.package_error, "A text that is not UTF-8.");
    classes.schema_enum =
        new_exception(module, "SchemaEnumError", classes.package_error, "A blob codec outside the enum.");
    classes.invalid = new_exception(module, "InvalidPackageError", classes.package_error,
                                    "A rule of the format that the application breaks.");
    classes.json = new_exception(module, "JsonError", PyExc_ValueError,
                                 "A fault in a JSON model: the JSON path of the value and what is wrong with it.");
    classes.not_found = new_os_exception(module, "PackageFileNotFoundError", classes.io, PyExc_FileNotFoundError,
                                         "A package file, or the directory to write one in, that does not exist.");
    classes.permission = new_os_exception(module, "PackagePermissionError", classes.io, PyExc_PermissionError,
                                          "A package file that may not be read or written.");
    classes.is_directory = new_os_exception(module, "PackageIsADirectoryError", classes.io,
                                            PyExc_IsADirectoryError, "A directory where a package file was named.");
    classes.os_error = new_os_exception(module, "PackageOSError", classes.io, PyExc_OSError,
                                        "Any other failure of the system to open, read or write a package file.");
}

/// The class of an Io error that carries the errno `error`, chosen as
/// OSError chooses its subclasses.
const py::object& os_error_class(int error) {
    // The result is a reference into the object of error_classes(), which is not freed, so the
    // caller may keep or copy it.
    const ErrorClasses& classes = error_classes();
    switch (error) {
        case ENOENT: return classes.not_found;
        case EACCES:
        case EPERM: return classes.permission;
        case EISDIR: return classes.is_directory;
        // Errno values for which Python has a finer class, such as EEXIST with FileExistsError,
        // also end here and are raised as the general PackageOSError. Their `errno` attribute
        // still tells them apart.
        default: return classes.os_error;
    }
}

/// Raises the exception of `error`. An Io error that carries an errno is also
/// the OSError of it, with `errno`, `strerror` and `filename` (the path as
/// given, when the error is about one) set as open() sets them.
[[noreturn]] void raise_package_error(const PackageError& error, py::handle filename = {}) {
    const ErrorClasses& classes = error_classes();
    // The visitor below only picks the class and collects the attributes; the exception object is
    // made after it, in one place for all variants. Each branch must set `type`, `variant` and
    // `message`, as `type` is null until then and is called further down.
    py::object type;
    py::dict extra;
    std::string variant;
    std::string message;
    std::visit(
        [&](const auto& value) {
            using V = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<V, PackageError::Capnp>) {
                type = classes.capnp, variant = "Capnp";
                message = std::string(zel_package::capnp_kind_name(value.kind)) + ": " + value.description;
                extra["kind"] = zel_package::capnp_kind_name(value.kind);
                extra["description"] = value.description;
            } else if constexpr (std::is_same_v<V, PackageError::Io>) {
                type = classes.io, variant = "Io", message = value.message;
                if (value.error_number != 0) {
                    // The class gets narrower but `variant` stays "Io", so code that tests
                    // `variant` sees no difference between an error with an errno and one without.
                    type = os_error_class(value.error_number);
                    extra["errno"] = value.error_number;
                    extra["strerror"] = py::module_::import("os").attr("strerror")(value.error_number);
                    // A null handle means that the error concerns no path, as when reading from a
                    // buffer. The attribute is then not set, and OSError's own default of None
                    // shows.
                    if (filename) {
                        extra["filename"] = filename;
                    }
                }
            } else if constexpr (std::is_same_v<V, PackageError::Utf8>) {
                type = classes.utf8, variant = "Utf8";
                const std::string diagnostic = error.diagnostic();
                // Drops the five characters `Utf8(` in front and the closing parenthesis. For a
                // diagnostic `Utf8(abc)` of 9 characters this is substr(5, 3), which gives `abc`.
                // A change to the diagnostic form must be matched here.
                message = diagnostic.substr(5, diagnostic.size() - 6);  // inside Utf8(...)
                extra["valid_up_to"] = value.valid_up_to;
                extra["error_len"] = value.error_len ? py::object(py::int_(*value.error_len)) : py::none();
            } else if constexpr (std::is_same_v<V, PackageError::SchemaEnum>) {
                type = classes.schema_enum, variant = "SchemaEnum", message = std::to_string(value.value);
                extra["value"] = value.value;
            } else {
                type = classes.invalid, variant = "Invalid", message = value.message;
            }
        },
        error.value);
    // A strict decoder would raise UnicodeDecodeError in place of the error being reported if the
    // message holds bytes that are not UTF-8. With surrogateescape such a byte becomes a lone
    // surrogate: 0xFF turns into U+DCFF.
    auto decode = [](const std::string& text) {
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
    };
    // Exactly one argument is passed, also to the classes derived from OSError. Given two, OSError
    // would take them as errno and strerror; with one it leaves those unset, and they are set as
    // attributes below.
    py::object exception = type(py::str(error.diagnostic()));
    exception.attr("variant") = variant;
    exception.attr("message") = decode(message);
    for (auto [key, value] : extra) {
        py::setattr(exception, key, value);
    }
    // Sets Python's error indicator first, because error_already_set takes the pending error over
    // when it is constructed. The C++ exception then carries the Python one up to the binding
    // layer.
    PyErr_SetObject(type.ptr(), exception.ptr());
    throw py::error_already_set();
}

template <class T>
T value_or_raise(std::expected<T, PackageError> result, py::handle filename = {}) {
    // raise_package_error does not return, so past this point the result holds a value. For `void`
    // there is nothing to move out and the function simply ends; such calls serve just to raise.
    if (!result) {
        raise_package_error(result.error(), filename);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// ---------------------------------------------------------------------------
// Reading

/// A path (str, bytes or os.PathLike) in the file system's encoding, as
/// open() takes it: ValueError for a NUL inside it.
std::filesystem::path to_path(py::handle value) {
    PyObject* converted = nullptr;
    // On success the converter stores a new reference to a bytes object in `converted`, which the
    // steal below takes over. For a PathLike it calls `__fspath__`, so it needs the GIL and may
    // run Python code.
    if (PyUnicode_FSConverter(value.ptr(), &converted) == 0) {
        throw py::error_already_set();
    }
    auto bytes = py::reinterpret_steal<py::bytes>(converted);
    return std::string(bytes);
}

// A bytes object is deliberately not a path here, although to_path would accept one: read_package
// treats bytes as the content of a package. write_file does not ask this function, so there bytes
// do name a file.
bool is_path(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyObject_HasAttrString(value.ptr(), "__fspath__");
}

// The quota that the module's reads with a budget of `bytes` share, as
// python.md promises: held by the reads that use it, and made again once none
// does. Called with the GIL held, which guards the table.
std::shared_ptr<MemoryQuota> quota_of_budget(std::uint64_t bytes) {
    static auto* const quotas = new std::map<std::uint64_t, std::weak_ptr<MemoryQuota>>;  // outlives any read
    // Expired entries are swept when the table has reached 64 budgets, not on each call. Entries
    // still in use survive the sweep, so the table can grow past 64 while that many reads run.
    if (quotas->size() >= 64) {
        std::erase_if(*quotas, [](const auto& entry) { return entry.second.expired(); });
    }
    // A budget not seen before gets an empty weak_ptr here, and lock() gives null for it just as
    // for an expired one, so both cases make a new quota. Two overlapping reads with a budget of
    // 1000 share one quota; a read with 2000 gets another.
    std::weak_ptr<MemoryQuota>& entry = (*quotas)[bytes];
    auto quota = entry.lock();
    if (!quota) {
        quota = std::make_shared<MemoryQuota>(bytes);
        entry = quota;
    }
    return quota;
}

// Reads from one of three sources: a path, an object with the buffer protocol, or an object whose
// read() returns one. Python objects are examined and converted with the GIL held, the parsing
// runs without it, and errors are raised after it is taken back.
py::object read_package(py::object source, py::object budget, bool verify) {
    ReadOptions options;
    options.verify = verify;
    // None keeps the default budget of ReadOptions. The quota below is looked up after this, by
    // the budget that finally applies, so a caller who passes the default explicitly shares the
    // quota of those who pass nothing.
    if (!budget.is_none()) {
        options.memory_budget = to_unsigned<std::uint64_t>(budget, Target{"read", "budget"});
    }
    // `options` gets just a raw pointer, while the table holds a weak reference. This local is
    // what keeps the quota alive during the read, so it must stay in scope until the read is over.
    const std::shared_ptr<MemoryQuota> quota = quota_of_budget(options.memory_budget);
    options.memory_quota = quota.get();
    // A placeholder that both branches below overwrite; it is declared here so that the result
    // outlives the scopes in which the GIL is released.
    std::expected<Application, PackageError> app = std::unexpected(invalid(""));
    py::object filename;
    if (is_path(source)) {
        // Gives the str or bytes behind a PathLike, which becomes the `filename` of an error. It
        // has to be fetched now, while the GIL is held.
        filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) {
            throw py::error_already_set();
        }
        // The path is copied into a C++ object before the GIL is released, so that the read
        // touches no Python object.
        const std::filesystem::path path = to_path(source);
        py::gil_scoped_release release;
        app = Application::read_file(path, options);
    } else {
        py::object content = source;
        if (!PyObject_CheckBuffer(source.ptr())) {
            if (!py::hasattr(source, "read")) {
                raise_wrong_type(Target{"read", "source"}, "a path, a bytes-like object or a binary file", source);
            }
            // read() is called without a size and so is expected to return the whole rest of the
            // file. A file opened in text mode returns str, which has no buffer, and is refused by
            // the next check.
            content = source.attr("read")();
            if (!PyObject_CheckBuffer(content.ptr())) {
                raise_wrong_type(Target{"read", "source"}, "a file opened in binary mode", content);
            }
        }
        Py_buffer view;
        // PyBUF_SIMPLE asks for one contiguous run of bytes. While the view is held the exporter
        // must keep that memory in place, for instance a bytearray refuses to be resized, so the
        // pointer stays valid without the GIL.
        if (PyObject_GetBuffer(content.ptr(), &view, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
        {
            py::gil_scoped_release release;
            app = Application::read(
                std::span(static_cast<const std::byte*>(view.buf), static_cast<std::size_t>(view.len)), options);
        }
        // Releasing a buffer may drop the last reference to a Python object, which needs the GIL.
        // The inner block above therefore ends, and takes it back, before this call.
        PyBuffer_Release(&view);
    }
    // The model is moved into a handle that owns it and has a Root of its own. `filename` is still
    // null when the source was not a path.
    return new_instance<RecordHandle<Application>>(value_or_raise(std::move(app), filename));
}

// ---------------------------------------------------------------------------
// Writing

WriteOptions write_options(std::string_view codec, py::handle level, bool validate) {
    WriteOptions options;
    if (codec == "raw") {
        options.codec = CodecPolicy::Raw;
    } else if (codec == "zstd") {
        options.codec = CodecPolicy::Zstd;
    } else if (codec == "auto") {
        options.codec = CodecPolicy::Auto;
    } else {
        throw py::value_error("codec must be \"raw\", \"zstd\" or \"auto\", not \"" + std::string(codec) + "\"");
    }
    // bool is a subclass of int in Python, so it is refused first; otherwise True would pass as
    // level 1.
    if (PyBool_Check(level.ptr()) || !PyLong_Check(level.ptr())) {
        raise_wrong_type(Target{"write", "level"}, "int", level);
    }
    const long value = PyLong_AsLong(level.ptr());
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so the error indicator
    // decides. A level of 10**30 overflows and ends in the same ValueError as one just out of
    // range; the pending OverflowError is cleared so that it does not linger beside it.
    if ((value == -1 && PyErr_Occurred() != nullptr) || value < MIN_ZSTD_LEVEL || value > MAX_ZSTD_LEVEL) {
        PyErr_Clear();
        throw py::value_error("level must be within " + std::to_string(MIN_ZSTD_LEVEL) + ".." +
                              std::to_string(MAX_ZSTD_LEVEL));
    }
    options.level = static_cast<int>(value);
    options.validate = validate;
    return options;
}

// The reference points into the model held by the Python object, so it is valid while the caller
// keeps `app` alive. unwrap gives null for an object of another class, which is reported as a
// TypeError.
Application& application_of(py::handle app) {
    auto* handle = unwrap<RecordHandle<Application>>(app.ptr());
    if (handle == nullptr) {
        raise_wrong_type(Target{"app", {}}, "Application", app);
    }
    return handle->get();
}

// The model stays under the GIL while it is written: another thread could
// change it otherwise.
void write_file(py::handle app, py::handle path, std::string_view codec, py::handle level, bool validate) {
    // Codec, level and path are checked before the model is touched, so a bad argument fails
    // before any writing starts. Converting the path may run a Python `__fspath__`, which could
    // change the model; application_of is therefore called last, in the statement that writes.
    const WriteOptions options = write_options(codec, level, validate);
    const std::filesystem::path target = to_path(path);
    auto filename = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!filename) {
        throw py::error_already_set();
    }
    value_or_raise(write_package_file(application_of(app), target, options), filename);
}

py::bytes write_bytes(py::handle app, std::string_view codec, py::handle level, bool validate) {
    const WriteOptions options = write_options(codec, level, validate);
    // The package is built whole in C++ memory and then copied into the bytes object, so for a
    // moment both copies exist.
    auto bytes = value_or_raise(write_package(application_of(app), options));
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object from_json(std::string_view text, py::object blob_dir, py::object model_dir) {
    BlobFiles files;
    // The blob directory falls back to the model directory, and that to the current one. With
    // neither given both are `.`; with just model_dir `m` both are `m`; with just blob_dir `b`
    // blobs come from `b` and the model directory is `.`.
    files.model_directory = model_dir.is_none() ? std::filesystem::path(".") : to_path(model_dir);
    files.blob_directory = blob_dir.is_none() ? files.model_directory : to_path(blob_dir);
    auto app = model_from_json(text, files);
    if (!app) {
        // Built here and not in raise_package_error, as this error is no PackageError variant: it
        // has a `message` but no `variant`.
        py::object exception = error_classes().json(py::str(app.error().message));
        exception.attr("message") = py::str(app.error().message);
        PyErr_SetObject(error_classes().json.ptr(), exception.ptr());
        throw py::error_already_set();
    }
    return new_instance<RecordHandle<Application>>(std::move(*app));
}

// The loaded image of the first tile whose id is `physical_tile`, built
// straight into the bytes object returned.
py::bytes tile_memory_bytes(py::handle self, py::handle physical_tile, py::handle fill) {
    const Application& app = application_of(self);
    const auto id = to_unsigned<std::uint32_t>(physical_tile, Target{"tile_memory", "physical_tile"});
    const auto byte = to_unsigned<std::uint8_t>(fill, Target{"tile_memory", "fill"});
    // A linear search in the order of the model, so when two tiles have the same id the later one
    // cannot be reached by this method.
    const auto found = std::ranges::find(app.tiles, id, &TileImage::physical_tile);
    if (found == app.tiles.end()) {
        raise(PyExc_KeyError, "no tile " + std::to_string(id) + " in the package");
    }
    // With a null source the bytes object is allocated but its content is left uninitialised.
    // Writing into it is allowed because no other code has a reference yet; build_tile_memory must
    // set all TILE_MEMORY_SIZE bytes before it is returned.
    auto image = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, TILE_MEMORY_SIZE));
    if (!image) {
        throw py::error_already_set();
    }
    const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(image.ptr())),
                                         TILE_MEMORY_SIZE);
    // The library wants the position of the tile in `app.tiles`, not its id, hence the
    // subtraction. If it fails, the exception releases the half-built image.
    value_or_raise(zel_package::build_tile_memory(app, static_cast<std::size_t>(found - app.tiles.begin()), buffer,
                                                  byte));
    return image;
}

py::bytes digest_bytes(const Digest& digest) {
    return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
}

int payload_view_getbuffer_slot(PyObject* self, Py_buffer* view, int flags) {
    auto* payload = unwrap<PayloadView>(self);
    if (payload == nullptr) {
        PyErr_SetString(PyExc_TypeError, "not a payload view");
        // The buffer protocol requires `obj` to be null and the result -1 when a request fails.
        view->obj = nullptr;
        return -1;
    }
    // Passing `self` as the exporter makes the Py_buffer hold a reference to this view object. A
    // memoryview thus keeps the PayloadView alive, and with it the count that blocks changes to
    // payloads, until the buffer is released.
    return payload->fill(view, self, flags);
}

}  // namespace
}  // namespace zel_python

PYBIND11_MODULE(_core, module) {
    using namespace zel_python;
    module.doc() = "Read, inspect, build and write application packages.";
    // Comes before the classes and functions are bound, since their errors use the exception
    // classes made here.
    add_errors(module);
    // pybind11's own translation gives MemoryError the C++ exception's name
    // as its text; a Python MemoryError has none, as the C entry points give it.
    py::register_exception_translator([](std::exception_ptr thrown) {
        // An exception of another type is not caught here and leaves the function again, which is
        // how pybind11 learns to try the next translator.
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    });

    // Has no methods, just the buffer slot, so Python code reaches the bytes through something
    // like memoryview().
    make_class<PayloadView>(module, "_PayloadView",
                            {{Py_bf_getbuffer, reinterpret_cast<void*>(&payload_view_getbuffer_slot)}});

    py::object application = bind_record<Application>(module);
    add_method(
        application, "validate", [](py::handle self) { value_or_raise(application_of(self).validate()); },
        "Checks the structural rules; raises InvalidPackageError on the first violation.");
    add_method(
        application, "build_digest", [](py::handle self) { return digest_bytes(application_of(self).build_digest()); },
        "SHA-256 of the canonical byte sequence of the model (32 bytes).");
    add_method(application, "tile_memory", &tile_memory_bytes, py::arg("physical_tile"), py::kw_only(),
               py::arg("fill") = 0,
               "The loaded image of the tile: TILE_MEMORY_SIZE bytes from TILE_MEMORY_BASE, `fill` where no segment "
               "lies; KeyError for a tile the package does not hold.");
    add_method(
        application, "columns",
        [](py::handle self, std::string_view table) { return application_columns(application_of(self), table); },
        py::arg("table"),
        "One NumPy array per numeric field of the records of `table`, keyed by field name, after the key of "
        "their owner: \"segments\" (physical_tile), \"tiles\" (and segment_count), \"slices\" of the "
        "bindings (binding), \"host_slices\" of the host calls (call, output), \"blobs\" (digest as rows of 32 uint8, size). "
        "The arrays are copies. ImportError without NumPy.");
    add_method(
        application, "to_json", [](py::handle self) { return model_to_json(application_of(self)); },
        "The model as JSON, as `zelpkg json` prints it.");

    module.def("read", &read_package, py::arg("source"), py::kw_only(), py::arg("budget") = py::none(),
               py::arg("verify") = true,
               "Reads and verifies a package from a path, a bytes-like object or a binary file.");
    module.def("write", &write_file, py::arg("app"), py::arg("path"), py::kw_only(), py::arg("codec") = "raw",
               py::arg("level") = 3, py::arg("validate") = true,
               "Writes the package of `app` to `path`; a failure leaves no file.");
    module.def("write_bytes", &write_bytes, py::arg("app"), py::kw_only(), py::arg("codec") = "raw",
               py::arg("level") = 3, py::arg("validate") = true, "The package bytes of `app`.");
    module.def("from_json", &from_json, py::arg("text"), py::arg("blob_dir") = py::none(), py::kw_only(),
               py::arg("model_dir") = py::none(),
               "An application from its JSON model, as `zelpkg pack` reads it.");
    module.def(
        "make_blob",
        [](py::handle data) {
            // The new blob belongs to no model. Putting it in a list of one stores a copy, and
            // later changes to this object do not reach that copy.
            return new_instance<RecordHandle<Blob>>(
                value_or_raise(zel_package::make_blob(to_bytes(data, Target{"make_blob", {}}))));
        },
        py::arg("data"), "A blob holding a copy of `data`, with its digest.");
    // The library's one escaper, for the report of `python3 -m zel_package info`.
    module.def(
        "escaped", [](py::handle text, bool escape_quotes) { return zel_package::escaped(to_text(text, Target{"escaped", {}}), escape_quotes); },
        py::arg("text"), py::arg("escape_quotes") = true,
        "`text` on one line and harmless to a terminal, as the library shows texts from a package.");
    module.def(
        "quoted", [](py::handle text) { return zel_package::quoted(to_text(text, Target{"quoted", {}})); }, py::arg("text"),
        "`text` escaped and between double quotes.");
    // The constants are converted to Python objects once, at import. Assigning to these attributes
    // from Python does not change the values the C++ code uses.
    module.attr("SCHEMA_VERSION") = SCHEMA_VERSION;
    module.attr("TARGET") = std::string(TARGET);
    module.attr("TILE_MEMORY_BASE") = TILE_MEMORY_BASE;
    module.attr("TILE_MEMORY_SIZE") = TILE_MEMORY_SIZE;
}
