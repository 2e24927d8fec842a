#include "platform/digest.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

namespace platform {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int len = 0;
  // One-shot digest of a buffer in memory: cannot fail for SHA-256.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string newUuidString() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace platform
