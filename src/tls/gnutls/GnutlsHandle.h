#pragma once

#include <gnutls/gnutls.h>

#include <utility>

namespace keyvane {

// A GnuTLS object, freed by `Free` when it goes. `Get` for the calls that
// read it, `Out` for the one that makes it.
template <typename T, void (*Free)(T)> class GnutlsHandle {
  public:
    GnutlsHandle() = default;
    explicit GnutlsHandle(T handle) : handle_(handle) {}
    ~GnutlsHandle() { Reset(); }
    GnutlsHandle(GnutlsHandle&& other) noexcept : handle_(std::exchange(other.handle_, T{})) {}
    GnutlsHandle& operator=(GnutlsHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, T{});
        }
        return *this;
    }
    GnutlsHandle(const GnutlsHandle&) = delete;
    GnutlsHandle& operator=(const GnutlsHandle&) = delete;

    T Get() const { return handle_; }
    T* Out() {
        Reset();
        return &handle_;
    }
    explicit operator bool() const { return handle_ != T{}; }

  private:
    void Reset() {
        if (handle_ != T{})
            Free(std::exchange(handle_, T{}));
    }
    T handle_{};
};

// Memory that GnuTLS gave, freed with gnutls_free.
class GnutlsDatum {
  public:
    GnutlsDatum() = default;
    ~GnutlsDatum() { gnutls_free(datum_.data); }
    GnutlsDatum(GnutlsDatum&& other) noexcept
        : datum_(std::exchange(other.datum_, gnutls_datum_t{nullptr, 0})) {}
    GnutlsDatum& operator=(GnutlsDatum&&) = delete;
    GnutlsDatum(const GnutlsDatum&) = delete;
    GnutlsDatum& operator=(const GnutlsDatum&) = delete;

    gnutls_datum_t* Out() { return &datum_; }
    const gnutls_datum_t& Get() const { return datum_; }

  private:
    gnutls_datum_t datum_{nullptr, 0};
};

} // namespace keyvane
