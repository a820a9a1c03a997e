/*
 * Keeps one peer string per thread: each scope swaps its peer in and, when it ends, puts back the
 * one before.
 */
#include "common/PeerScope.h"

#include <utility>

namespace keyvane {
namespace {

thread_local std::string current;

} // namespace

PeerScope::PeerScope(std::string peer) : before_(std::exchange(current, std::move(peer))) {}

PeerScope::~PeerScope() {
    current = std::move(before_);
}

const std::string& PeerScope::Current() {
    return current;
}

} // namespace keyvane
