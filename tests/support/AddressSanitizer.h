#pragma once
// Whether this file is compiled under AddressSanitizer: GCC says so with a
// macro of its own, Clang through __has_feature. 1 or 0, for #if and for code.

#if defined(__SANITIZE_ADDRESS__)
#define TAVLO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVLO_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef TAVLO_ADDRESS_SANITIZER
#define TAVLO_ADDRESS_SANITIZER 0
#endif
