#pragma once
// Tests only: puts these DER certificates in place of the pins, so that kit
// requests made from now on trust a test server; nullopt puts the stored pins
// back. A list handed out before stays as it was. Nothing in the program calls it.

#include <cstdint>
#include <optional>
#include <vector>

void BCNReplacePinnedCertificates(std::optional<std::vector<std::vector<uint8_t>>> ders);
