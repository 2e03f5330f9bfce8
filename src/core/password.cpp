/*
 * Hashes and verifies passwords with bcrypt, and checks or generates new ones. Both bcrypt paths
 * add to one process-wide counter just before the computation, so input refused earlier is not
 * counted. A stored text has its form checked before its cost is read or it reaches the crypt
 * library.
 */
#include "core/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cstring>

#include "core/errors.h"
#include "core/ids.h"

namespace kestrova {

namespace {

std::atomic<uint64_t> runs{0};

// The length is tested first, so the fixed positions can be read: 7 characters such as "$2b$12$"
// plus 53 make 60.
bool is_bcrypt_hash(const std::string& h) {
  // $2a$/$2b$/$2y$, two cost digits, '$', 53 characters of salt and hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  for (size_t i = 7; i < h.size(); ++i) {
    char c = h[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Needs a text that passed is_bcrypt_hash; the digits '1' and '2' give 12.
int bcrypt_cost(const std::string& bcrypt_hash) { return (bcrypt_hash[4] - '0') * 10 + (bcrypt_hash[5] - '0'); }

}  // namespace

std::string hash_password(std::string_view plain) {
  unsigned char rnd[16];
  random_bytes(rnd, sizeof rnd);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 12, reinterpret_cast<const char*>(rnd), sizeof rnd, setting, sizeof setting))
    throw CmdError(std::string("bcrypt salt generation failed: ") + std::strerror(errno));
  // crypt takes a C string, which would end at the NUL and leave the rest of the password out of
  // the hash.
  if (plain.find('\0') != std::string_view::npos) throw CmdError("password contains a NUL byte");
  std::string p(plain);
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  ++runs;
  const char* out = crypt_rn(p.c_str(), setting, &data, sizeof data);
  if (!out || out[0] == '*') throw CmdError("bcrypt hashing failed");
  // `out` points into `data`, so the hash is copied before `data` is wiped.
  std::string hash(out);
  OPENSSL_cleanse(&data, sizeof data);
  return hash;
}

bool verify_password(std::string_view plain, const std::string& hash) {
  if (!is_bcrypt_hash(hash)) throw CmdError("invalid bcrypt hash");
  if (plain.find('\0') != std::string_view::npos) return false;
  if (bcrypt_cost(hash) > kHighestBcryptCost) return false;
  std::string p(plain);
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  ++runs;
  // The stored hash doubles as the setting: its salt and cost are used again, so the same password
  // gives the same text.
  const char* out = crypt_rn(p.c_str(), hash.c_str(), &data, sizeof data);
  if (!out || out[0] == '*') throw CmdError("bcrypt verification failed");
  bool same = std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof data);
  return same;
}

bool is_usable_password_hash(const std::string& hash) {
  if (!is_bcrypt_hash(hash)) return false;
  int cost = bcrypt_cost(hash);
  return cost >= kLowestBcryptCost && cost <= kHighestBcryptCost;
}

uint64_t bcrypt_runs() { return runs; }

void spend_verify_time(std::string_view plain) {
  // A hash of a random text nobody knows; only its cost matters.
  static const std::string kDummy = "$2b$12$k22xK61zrVwhKPZ4K4jchup9ZidEnzEA6xadzA.uAjKCQWoqu2e.C";
  // verify_password answers a NUL without running bcrypt, so such a text is replaced by "x" to
  // spend the time all the same.
  ignore_failure<CmdError>("only the time spent matters, not the answer", [&] {
    (void)verify_password(plain.find('\0') == std::string_view::npos ? plain : std::string_view("x"), kDummy);
  });
}

PasswordRule check_password_rules(std::string_view s) {
  int32_t chars = 0;
  {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // Stops at 8, since a longer text changes nothing; an ill-formed sequence counts as a
    // character too.
    while (i < n && chars < 8) {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      ++chars;
    }
  }
  if (chars < 8) return PasswordRule::TooShort;
  bool digit = false;
  // Bytes are enough here: in UTF-8 the bytes of a multi-byte character are 0x80 or above and
  // never look like a digit.
  for (char c : s)
    if (c >= '0' && c <= '9') digit = true;
  if (!digit) return PasswordRule::NoDigit;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return PasswordRule::Ok;
  }
  return PasswordRule::NoUpper;
}

std::string generate_password() {
  // Leaves out I, O, l, 0 and 1, which are easily misread.
  static const char* alnum = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  const size_t n = std::strlen(alnum);
  for (;;) {
    unsigned char b[20];
    random_bytes(b, sizeof b);
    std::string s;
    for (unsigned char c : b) s += alnum[c % n];
    // Twenty characters meet the length rule, so a new draw is needed only when a digit or an
    // upper-case letter is absent.
    if (check_password_rules(s) == PasswordRule::Ok) return s;
  }
}

}  // namespace kestrova
