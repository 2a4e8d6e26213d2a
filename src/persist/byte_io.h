// Little-endian packed bytes: field writers and readers of the model format.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nimbrel {

// A count written as a 32-bit field: larger ones cannot be stored, and
// serialize refuses the model before writing anything.
inline int32_t format_count(size_t n, const char* what) {
    if (n > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument(std::string("serialize: ") + what + " has " + std::to_string(n) +
                                    " entries, more than the model format can hold (2147483647)");
    return static_cast<int32_t>(n);
}

class ByteWriter {
public:
    template <typename T>
    void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        buf_.append(b, sizeof(T));
    }
    void put_doubles(const double* v, size_t n) {
        if (n) buf_.append(reinterpret_cast<const char*>(v), n * sizeof(double));
    }
    std::string& str() { return buf_; }

private:
    std::string buf_;
};

// Reads fields front to back and refuses to read past the end of the data.
class ByteReader {
public:
    ByteReader(const char* data, size_t len) : p_(data), left_(len) {}

    template <typename T>
    T get(const char* what) {
        need(sizeof(T), what);
        T v;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        left_ -= sizeof(T);
        return v;
    }
    // A count of elements of `elem_size` bytes each that must fit in the
    // remaining data.
    int32_t count(size_t elem_size, const char* what) {
        const int32_t c = get<int32_t>(what);
        if (c < 0) fail(std::string("negative count for ") + what);
        if (static_cast<uint64_t>(c) * elem_size > left_) fail(std::string("count for ") + what + " exceeds the data");
        return c;
    }
    void get_doubles(double* out, size_t n, const char* what) {
        need(n * sizeof(double), what);
        if (n) std::memcpy(out, p_, n * sizeof(double));
        p_ += n * sizeof(double);
        left_ -= n * sizeof(double);
    }
    bool at_end() const { return left_ == 0; }

    [[noreturn]] static void fail(const std::string& msg) {
        throw std::invalid_argument("deserialize: invalid model bytes: " + msg);
    }

private:
    void need(size_t n, const char* what) {
        if (n > left_) fail(std::string("data ends inside ") + what);
    }
    const char* p_;
    size_t left_;
};

}  // namespace nimbrel
