// The package version, as pyproject.toml gives it; the build passes it in
// (src/protocol/CMakeLists.txt).
#pragma once

#ifndef QLH_VERSION
#error "QLH_VERSION is not defined: build through CMake (target qlh_protocol)"
#endif

namespace qlh::protocol {

inline constexpr const char* kPackageVersion = QLH_VERSION;

}  // namespace qlh::protocol
