// Which sanitizer the build runs under, for the few places that must differ under one: GCC
// says so by a macro, clang by __has_feature.
#pragma once

namespace varnok {

#if defined(__has_feature)
#define VARNOK_HAS_FEATURE(name) __has_feature(name)
#else
#define VARNOK_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || VARNOK_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || VARNOK_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#undef VARNOK_HAS_FEATURE

}  // namespace varnok
