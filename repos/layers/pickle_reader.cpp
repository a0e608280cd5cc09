// A pickle reader for the bundle's payload, built on the structure of
// CPython's own loader (an opcode enum, one handler per opcode) but with the
// opcode set cut down to what pickle.dumps writes for a dict of text keys and
// byte-string values at protocols 2 to 5. Every opcode that could name,
// import, build or call an object is refused before anything happens, so a
// hostile stream can fail the load but never run code.
#include "repos/layers/pickle_reader.hpp"

#include "capi/ref.hpp"

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

namespace tamrio::repos {
namespace {

// Every opcode of the pickle format, accepted or not, so that a refusal can
// name what it refused.
enum Opcode : unsigned char {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    FLOAT = 'F',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    PERSID = 'P',
    BINPERSID = 'Q',
    REDUCE = 'R',
    STRING = 'S',
    BINSTRING = 'T',
    SHORT_BINSTRING = 'U',
    UNICODE = 'V',
    BINUNICODE = 'X',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    DICT = 'd',
    EMPTY_DICT = '}',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    INST = 'i',
    LONG_BINGET = 'j',
    LIST = 'l',
    EMPTY_LIST = ']',
    OBJ = 'o',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    EMPTY_TUPLE = ')',
    SETITEMS = 'u',
    BINFLOAT = 'G',
    PROTO = 0x80,
    NEWOBJ = 0x81,
    EXT1 = 0x82,
    EXT2 = 0x83,
    EXT4 = 0x84,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
    LONG4 = 0x8b,
    BINBYTES = 'B',
    SHORT_BINBYTES = 'C',
    SHORT_BINUNICODE = 0x8c,
    BINUNICODE8 = 0x8d,
    BINBYTES8 = 0x8e,
    EMPTY_SET = 0x8f,
    ADDITEMS = 0x90,
    FROZENSET = 0x91,
    NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93,
    MEMOIZE = 0x94,
    FRAME = 0x95,
    BYTEARRAY8 = 0x96,
    NEXT_BUFFER = 0x97,
    READONLY_BUFFER = 0x98,
};

const char *opcode_name(unsigned char opcode)
{
    switch (opcode) {
    case MARK: return "MARK";
    case STOP: return "STOP";
    case POP: return "POP";
    case POP_MARK: return "POP_MARK";
    case DUP: return "DUP";
    case FLOAT: return "FLOAT";
    case INT: return "INT";
    case BININT: return "BININT";
    case BININT1: return "BININT1";
    case LONG: return "LONG";
    case BININT2: return "BININT2";
    case NONE: return "NONE";
    case PERSID: return "PERSID";
    case BINPERSID: return "BINPERSID";
    case REDUCE: return "REDUCE";
    case STRING: return "STRING";
    case BINSTRING: return "BINSTRING";
    case SHORT_BINSTRING: return "SHORT_BINSTRING";
    case UNICODE: return "UNICODE";
    case BINUNICODE: return "BINUNICODE";
    case APPEND: return "APPEND";
    case BUILD: return "BUILD";
    case GLOBAL: return "GLOBAL";
    case DICT: return "DICT";
    case EMPTY_DICT: return "EMPTY_DICT";
    case APPENDS: return "APPENDS";
    case GET: return "GET";
    case BINGET: return "BINGET";
    case INST: return "INST";
    case LONG_BINGET: return "LONG_BINGET";
    case LIST: return "LIST";
    case EMPTY_LIST: return "EMPTY_LIST";
    case OBJ: return "OBJ";
    case PUT: return "PUT";
    case BINPUT: return "BINPUT";
    case LONG_BINPUT: return "LONG_BINPUT";
    case SETITEM: return "SETITEM";
    case TUPLE: return "TUPLE";
    case EMPTY_TUPLE: return "EMPTY_TUPLE";
    case SETITEMS: return "SETITEMS";
    case BINFLOAT: return "BINFLOAT";
    case PROTO: return "PROTO";
    case NEWOBJ: return "NEWOBJ";
    case EXT1: return "EXT1";
    case EXT2: return "EXT2";
    case EXT4: return "EXT4";
    case TUPLE1: return "TUPLE1";
    case TUPLE2: return "TUPLE2";
    case TUPLE3: return "TUPLE3";
    case NEWTRUE: return "NEWTRUE";
    case NEWFALSE: return "NEWFALSE";
    case LONG1: return "LONG1";
    case LONG4: return "LONG4";
    case BINBYTES: return "BINBYTES";
    case SHORT_BINBYTES: return "SHORT_BINBYTES";
    case SHORT_BINUNICODE: return "SHORT_BINUNICODE";
    case BINUNICODE8: return "BINUNICODE8";
    case BINBYTES8: return "BINBYTES8";
    case EMPTY_SET: return "EMPTY_SET";
    case ADDITEMS: return "ADDITEMS";
    case FROZENSET: return "FROZENSET";
    case NEWOBJ_EX: return "NEWOBJ_EX";
    case STACK_GLOBAL: return "STACK_GLOBAL";
    case MEMOIZE: return "MEMOIZE";
    case FRAME: return "FRAME";
    case BYTEARRAY8: return "BYTEARRAY8";
    case NEXT_BUFFER: return "NEXT_BUFFER";
    case READONLY_BUFFER: return "READONLY_BUFFER";
    }
    return nullptr;
}

// The protocols whose dict forms the reader knows.
constexpr unsigned lowest_protocol = 2;
constexpr unsigned highest_protocol = 5;

class Reader {
public:
    explicit Reader(std::string_view stream) noexcept : stream_(stream) {}

    // The dispatch loop: one opcode at a time until STOP or the first error.
    PyObject *read()
    {
        while (true) {
            if (position_ == stream_.size()) {
                PyErr_Format(PyExc_ValueError,
                             "pickle stream truncated: it ends at offset %zu without STOP",
                             position_);
                return nullptr;
            }
            offset_ = position_;
            opcode_ = static_cast<unsigned char>(stream_[position_++]);
            bool ok;
            switch (opcode_) {
            case PROTO: ok = load_proto(); break;
            case FRAME: ok = load_frame(); break;
            case EMPTY_DICT: ok = push(PyDict_New()); break;
            case MARK: ok = load_mark(); break;
            case SETITEM: ok = load_setitem(); break;
            case SETITEMS: ok = load_setitems(); break;
            case MEMOIZE: ok = load_memoize(); break;
            case BINPUT: ok = load_put(1); break;
            case LONG_BINPUT: ok = load_put(4); break;
            case BINGET: ok = load_get(1); break;
            case LONG_BINGET: ok = load_get(4); break;
            case SHORT_BINUNICODE: ok = load_unicode(1); break;
            case BINUNICODE: ok = load_unicode(4); break;
            case BINUNICODE8: ok = load_unicode(8); break;
            case SHORT_BINBYTES: ok = load_bytes(1); break;
            case BINBYTES: ok = load_bytes(4); break;
            case BINBYTES8: ok = load_bytes(8); break;
            case STOP: return load_stop();
            default: ok = refuse(); break;
            }
            if (!ok) {
                return nullptr;
            }
        }
    }

private:
    // Sets ValueError "pickle stream: NAME (0xNN) at offset N: detail".
    bool fail(const char *format, ...)
    {
        va_list arguments;
        va_start(arguments, format);
        Ref detail(PyUnicode_FromFormatV(format, arguments));
        va_end(arguments);
        if (!detail) {
            return false;
        }
        const char *name = opcode_name(opcode_);
        PyErr_Format(PyExc_ValueError, "pickle stream: %s (0x%02x) at offset %zu: %U",
                     name != nullptr ? name : "unknown opcode", static_cast<unsigned>(opcode_),
                     offset_, detail.get());
        return false;
    }

    bool refuse()
    {
        if (opcode_name(opcode_) == nullptr) {
            return fail("not a pickle opcode");
        }
        return fail("refused: the bundle reader accepts only a dict of text and bytes");
    }

    std::size_t remaining() const noexcept { return stream_.size() - position_; }

    // The lowest stack index the current opcode may touch: objects below the
    // innermost MARK belong to an enclosing level.
    std::size_t fence() const noexcept { return marks_.empty() ? 0 : marks_.back(); }

    bool truncated(std::uint64_t needed)
    {
        return fail("truncated: needs %llu more bytes, %zu remain",
                    static_cast<unsigned long long>(needed), remaining());
    }

    // Reads a little-endian unsigned argument of width bytes.
    bool read_uint(std::size_t width, std::uint64_t &value)
    {
        if (remaining() < width) {
            return truncated(width);
        }
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(stream_[position_ + i])} << (8 * i);
        }
        position_ += width;
        return true;
    }

    // Reads the length argument of a text or byte string and claims that
    // many bytes, checked against what remains before anything is made.
    bool read_payload(std::size_t width, const char *&data, std::size_t &size)
    {
        std::uint64_t length = 0;
        if (!read_uint(width, length)) {
            return false;
        }
        if (length > remaining()) {
            return truncated(length);
        }
        data = stream_.data() + position_;
        size = static_cast<std::size_t>(length);
        position_ += size;
        return true;
    }

    bool push(PyObject *owned)
    {
        Ref object(owned);
        if (!object) {
            return false;
        }
        stack_.push_back(std::move(object));
        return true;
    }

    bool underflow() { return fail("stack underflow"); }

    bool load_proto()
    {
        std::uint64_t protocol = 0;
        if (!read_uint(1, protocol)) {
            return false;
        }
        if (protocol < lowest_protocol || protocol > highest_protocol) {
            return fail("protocol %u is not read here (only %u to %u)",
                        static_cast<unsigned>(protocol), lowest_protocol, highest_protocol);
        }
        return true;
    }

    // Frames only group opcodes for buffered reading; the whole stream is in
    // memory, so only the claimed length is checked.
    bool load_frame()
    {
        std::uint64_t length = 0;
        if (!read_uint(8, length)) {
            return false;
        }
        if (length > remaining()) {
            return fail("frame of %llu bytes, only %zu remain",
                        static_cast<unsigned long long>(length), remaining());
        }
        return true;
    }

    bool load_mark()
    {
        marks_.push_back(stack_.size());
        return true;
    }

    bool check_dict(PyObject *target)
    {
        if (!PyDict_Check(target)) {
            return fail("sets items on a %s, not a dict", Py_TYPE(target)->tp_name);
        }
        return true;
    }

    bool load_setitem()
    {
        if (stack_.size() < fence() + 3) {
            return underflow();
        }
        std::size_t size = stack_.size();
        PyObject *dict = stack_[size - 3].get();  // borrowed
        if (!check_dict(dict) ||
            PyDict_SetItem(dict, stack_[size - 2].get(), stack_[size - 1].get()) < 0) {
            return false;
        }
        stack_.pop_back();
        stack_.pop_back();
        return true;
    }

    bool load_setitems()
    {
        if (marks_.empty()) {
            return fail("no MARK to take items from");
        }
        std::size_t mark = marks_.back();
        marks_.pop_back();
        // The dict sits just below the mark, inside the enclosing level.
        if (mark <= fence()) {
            return underflow();
        }
        if ((stack_.size() - mark) % 2 != 0) {
            return fail("odd number of items (%zu) after MARK", stack_.size() - mark);
        }
        PyObject *dict = stack_[mark - 1].get();  // borrowed
        if (!check_dict(dict)) {
            return false;
        }
        for (std::size_t i = mark; i < stack_.size(); i += 2) {
            if (PyDict_SetItem(dict, stack_[i].get(), stack_[i + 1].get()) < 0) {
                return false;
            }
        }
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        return true;
    }

    // pickle numbers its memo entries 0, 1, 2, ...: those go into an array.
    // Any other index (a LONG_BINPUT may name any 32-bit one) goes into a map,
    // so the memory follows what was stored, never an index's size. Once the
    // array reaches an index, every later put of it lands in the array, which
    // is looked at first; the map's older entry is dropped then.
    Ref *memo_find(std::uint32_t index)
    {
        if (index < dense_memo_.size()) {
            return &dense_memo_[index];
        }
        auto found = sparse_memo_.find(index);
        return found == sparse_memo_.end() ? nullptr : &found->second;
    }

    bool memo_put(std::uint64_t wide_index)
    {
        if (stack_.size() <= fence()) {
            return underflow();
        }
        auto index = static_cast<std::uint32_t>(wide_index);
        Ref value = Ref::borrow(stack_.back().get());
        if (Ref *slot = memo_find(index); slot != nullptr) {
            *slot = std::move(value);
        }
        else if (index == dense_memo_.size()) {
            dense_memo_.push_back(std::move(value));
            // Indices the array now covers may wait in the map.
            while (!sparse_memo_.empty()) {
                auto waiting = sparse_memo_.find(static_cast<std::uint32_t>(dense_memo_.size()));
                if (waiting == sparse_memo_.end()) {
                    break;
                }
                dense_memo_.push_back(std::move(waiting->second));
                sparse_memo_.erase(waiting);
            }
        }
        else {
            sparse_memo_.emplace(index, std::move(value));
        }
        return true;
    }

    // MEMOIZE stores under the count of entries, as pickle's loader does.
    bool load_memoize() { return memo_put(dense_memo_.size() + sparse_memo_.size()); }

    bool load_put(std::size_t width)
    {
        std::uint64_t index = 0;
        return read_uint(width, index) && memo_put(index);
    }

    bool load_get(std::size_t width)
    {
        std::uint64_t index = 0;
        if (!read_uint(width, index)) {
            return false;
        }
        Ref *slot = memo_find(static_cast<std::uint32_t>(index));
        if (slot == nullptr) {
            return fail("memo index %llu was never stored", static_cast<unsigned long long>(index));
        }
        return push(Py_NewRef(slot->get()));
    }

    bool load_unicode(std::size_t width)
    {
        const char *data = nullptr;
        std::size_t size = 0;
        if (!read_payload(width, data, size)) {
            return false;
        }
        // pickle writes lone surrogates with 'surrogatepass' and reads them
        // back the same way.
        PyObject *text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass");
        if (text == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                PyObject *cause = PyErr_GetRaisedException();
                fail("text is not valid UTF-8");
                PyObject *error = PyErr_GetRaisedException();
                PyException_SetCause(error, cause);  // steals cause
                PyErr_SetRaisedException(error);
            }
            return false;
        }
        return push(text);
    }

    bool load_bytes(std::size_t width)
    {
        const char *data = nullptr;
        std::size_t size = 0;
        if (!read_payload(width, data, size)) {
            return false;
        }
        return push(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    }

    PyObject *load_stop()
    {
        if (!marks_.empty()) {
            fail("%zu MARK(s) left open", marks_.size());
            return nullptr;
        }
        if (stack_.size() != 1) {
            fail("%zu objects on the stack, not one", stack_.size());
            return nullptr;
        }
        PyObject *top = stack_.back().get();  // borrowed
        if (!PyDict_Check(top)) {
            fail("the top-level object is a %s, not a dict", Py_TYPE(top)->tp_name);
            return nullptr;
        }
        // A bundle's plaintext is exactly one stream.
        if (position_ != stream_.size()) {
            fail("%zu bytes follow the end of the stream", remaining());
            return nullptr;
        }
        return stack_.back().release();
    }

    std::string_view stream_;
    std::size_t position_ = 0;
    std::size_t offset_ = 0;  // of the opcode being run
    unsigned char opcode_ = 0;
    std::vector<Ref> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Ref> dense_memo_;
    std::unordered_map<std::uint32_t, Ref> sparse_memo_;
};

}  // namespace

PyObject *read_pickle_dict(std::string_view stream)
{
    PyObject *result;
    try {
        Reader reader(stream);
        result = reader.read();
    }
    catch (const std::bad_alloc &) {
        result = PyErr_NoMemory();
    }
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

}  // namespace tamrio::repos
