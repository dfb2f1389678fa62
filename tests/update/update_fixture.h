// Signed records, catalogues and publish folders for the update tests, signed
// with a test key instead of the compiled-in one.
#pragma once

#include <cstdint>
#include <string>

#include "update/release.h"

namespace kestrive::test {

std::string updateTestKey();  // public key of the test seed

// A record naming the catalogue at versions/<label>/profiles.json.gz.
Release recordFor(const std::string& catalogue, std::int64_t revision);
std::string signedEnvelope(const Release& record);

// The built-in catalogue, and a second one with other bytes and the same content.
std::string catalogueA();
std::string catalogueB();

// Lays out root/config-tool/windows/ as an update origin serves it.
void publish(const std::string& root, const std::string& envelope, const Release& record,
             const std::string& catalogue);

}  // namespace kestrive::test
