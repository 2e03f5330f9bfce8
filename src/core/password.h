// bcrypt (cost 12) through libxcrypt, and the rules a new password meets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

// bcrypt costs a stored hash may have: below 4 bcrypt does not work, and
// each step above doubles the time one sign-in keeps a core (and the
// database lock) busy: 14 takes about a second, 31 a day and a half.
inline constexpr int kLowestBcryptCost = 4;
inline constexpr int kHighestBcryptCost = 14;

// Throws CmdError with the hashing failure's text.
std::string hash_password(std::string_view plain);

// True when `plain` matches `hash`. Throws CmdError when `hash` is not a
// bcrypt hash: crypt() would otherwise fall back to weaker schemes. A hash
// of a cost above kHighestBcryptCost (a file from outside, a pull) is not
// worked out at all: it matches nothing.
bool verify_password(std::string_view plain, const std::string& hash);

// True for a bcrypt text of cost kLowestBcryptCost to kHighestBcryptCost.
bool is_usable_password_hash(const std::string& hash);

// bcrypt computations (hashes and verifications) this process has run so
// far: what a refused request must not cost.
uint64_t bcrypt_runs();

// Spends the time of one verify_password against a cost-12 hash, so a
// sign-in under an unknown name takes as long as a wrong password.
void spend_verify_time(std::string_view plain);

// The first broken rule among: at least 8 characters (code points, not
// bytes), an ASCII digit, an upper-case letter (Unicode Uppercase
// property); empty when all hold.
enum class PasswordRule { Ok, TooShort, NoDigit, NoUpper };
PasswordRule check_password_rules(std::string_view plain);

// A random password that meets the rules (initial administrator).
std::string generate_password();

}  // namespace kestrova
