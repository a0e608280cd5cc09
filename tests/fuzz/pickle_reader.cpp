// libFuzzer harness for the bundle's restricted pickle reader
// (repos/layers/pickle_reader.*), fed plaintexts directly, in a bare
// embedded interpreter (the reader builds a dict of host objects).
//
// Every answer must be a dict or a ValueError or TypeError (MemoryError only
// when an allocation fails). Every stream the reader accepts must also be
// one that Python's own pickle loads, without naming any object, to an
// equal dict with its items in the same order.
#include "capi/ref.hpp"
#include "repos/layers/pickle_reader.hpp"
#include "tests/fuzz/fault.hpp"
#include "tests/fuzz/interpreter.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using tamrio::Ref;
using tamrio::fuzz::fault;

// The Python implementation of the loader: the C one sizes its memo by the
// largest index it is given, so a LONG_BINPUT of 2**32 - 1 would ask for
// tens of gigabytes and stop the run for nothing of ours. Frames are only
// advisory to the reader, so a stream whose opcodes cross a frame's end is
// accepted by it and refused by pickle: only a refusal for naming an
// object counts against the reader. A memo can put a dict inside itself,
// and dicts nest as deep as a stream makes them, so dicts are compared by
// walking them without recursion, each pair once.
constexpr const char reference_code[] = R"(
import io, pickle

class NamesAnObject(Exception):
    pass

class Refusing(pickle._Unpickler):
    def find_class(self, module, name):
        raise NamesAnObject(module, name)

    def persistent_load(self, pid):
        raise NamesAnObject("persistent id", pid)

def same(ours, theirs):
    pending, seen = [(ours, theirs)], set()
    while pending:
        a, b = pending.pop()
        if type(a) is not type(b):
            return False
        if type(a) is not dict:
            if a != b:
                return False
        elif (id(a), id(b)) not in seen:
            seen.add((id(a), id(b)))
            if list(a) != list(b):
                return False
            pending.extend((a[key], b[key]) for key in a)
    return True

def agrees(ours, data):
    """Whether pickle loads data to what the reader made of it; None where
    pickle refuses it for a reason of its own."""
    try:
        theirs = Refusing(io.BytesIO(data)).load()
    except NamesAnObject:
        raise
    except Exception:
        return None
    return same(ours, theirs)
)";

PyObject *agrees = nullptr;           // agrees(ours, data) above
PyObject *names_an_object = nullptr;  // its exception type

PyObject *defined(PyObject *globals, const char *name)
{
    PyObject *value = PyDict_GetItemString(globals, name);  // borrowed
    if (value == nullptr) {
        fault("the reference loader did not set up");
    }
    return Py_NewRef(value);
}

void compare_with_pickle(PyObject *dict, std::string_view stream)
{
    Ref data(PyBytes_FromStringAndSize(stream.data(), static_cast<Py_ssize_t>(stream.size())));
    if (!data) {
        fault("no memory for the stream's copy");
    }
    Ref verdict(PyObject_CallFunctionObjArgs(agrees, dict, data.get(), nullptr));
    if (!verdict) {
        bool named = PyErr_ExceptionMatches(names_an_object);
        PyErr_Print();
        fault(named ? "accepted a stream that names an object" : "the reference loader failed");
    }
    if (verdict.get() == Py_False) {
        fault("a dict other than pickle's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tamrio::fuzz::start_interpreter();
    Ref globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
        fault("no globals for the reference loader");
    }
    Ref ran(PyRun_String(reference_code, Py_file_input, globals.get(), globals.get()));
    if (!ran) {
        PyErr_Print();
        fault("the reference loader did not set up");
    }
    agrees = defined(globals.get(), "agrees");
    names_an_object = defined(globals.get(), "NamesAnObject");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view stream(reinterpret_cast<const char *>(data), size);
    Ref result(tamrio::repos::read_pickle_dict(stream));
    tamrio::fuzz::check_outcome(result.get(), {PyExc_ValueError, PyExc_TypeError, PyExc_MemoryError});
    if (result) {
        if (!PyDict_CheckExact(result.get())) {
            fault("a result that is not a dict");
        }
        compare_with_pickle(result.get(), stream);
    }
    return 0;
}
