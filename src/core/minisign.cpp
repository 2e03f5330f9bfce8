/*
 * Parses a public key and a four-line signature text, then checks two Ed25519 signatures: the
 * global one over the file's signature plus the trusted comment, and the one over the file or its
 * hash. Both checking entry points pass through check_signature first, so the signed file is not
 * opened, and no comment is returned, until the texts parse, the key ids agree and the global
 * signature holds. Helpers that return a string give the failure's message, empty for success, and
 * the entry points turn it into a Status or Result.
 */
#include "core/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "core/base64.h"

namespace kestrova {

namespace {

constexpr size_t kKeyIdLen = 8, kPubLen = 32, kSigLen = 64;

struct PublicKey {
  std::string key_id, key;
};

// Lines of a text file, without their line ends; a trailing CR is dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With <=, a text ending in a line feed yields one more, empty line, which is dropped at the
  // end: "a\r\n" gives just "a", and an empty text gives no lines.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The key line "RW..." of a .pub file: "Ed", the key id, the key.
bool parse_key_line(std::string_view line, PublicKey& out) {
  auto raw = base64_decode(line);
  // The exact size is required before the bytes are cut up, so both fields have their full length;
  // on failure `out` is left as it was.
  if (!raw || raw->size() != 2 + kKeyIdLen + kPubLen || raw->compare(0, 2, "Ed") != 0) return false;
  out.key_id = raw->substr(2, kKeyIdLen);
  out.key = raw->substr(2 + kKeyIdLen);
  return true;
}

// Accepts the bare key line, the two-line .pub text, or Base64 of that text. The last form calls
// this function again on the decoded text, which is shorter than its Base64, so the calls come to
// an end.
bool parse_public_key(std::string_view text, PublicKey& out) {
  auto lines = lines_of(text);
  if (lines.size() == 1 && parse_key_line(lines[0], out)) return true;
  if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) == 0) return parse_key_line(lines[1], out);
  // Base64 of the whole .pub file.
  if (lines.size() == 1) {
    auto file = base64_decode(lines[0]);
    if (file && file->rfind("untrusted comment:", 0) == 0) return parse_public_key(*file, out);
  }
  return false;
}

bool ed25519_verify(std::string_view key, std::string_view sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the message has to be given in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch answers 0 and other errors may answer a negative number, so only 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// BLAKE2b-512 of the file, read in pieces; false when it cannot be read.
bool blake2b_file(const std::filesystem::path& path, std::string& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return false;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read puts the stream in a failed state but its bytes still count, so they
    // are hashed before the loop tests the stream again: 70000 bytes come as 65536 and then 4464.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
      return false;
  }
  // The end of the file also ends the loop; the bad flag marks a real read error, where the digest
  // would cover only part of the file.
  if (in.bad()) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  digest.assign(reinterpret_cast<char*>(md), len);
  return true;
}

// Ed25519 over the file itself (the legacy form): the whole message is
// needed at once, so the file is mapped rather than read into memory.
bool ed25519_verify_file(std::string_view key, std::string_view sig, const std::filesystem::path& path,
                         bool& readable) {
  // Stays false until the content is at hand, so the caller can tell an unreadable file from a
  // signature that does not match; both return false.
  readable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is verified as an empty message without a
  // mapping. A mapping outlives its descriptor, which can be closed at once.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (size && map == MAP_FAILED) return false;
  readable = true;
  bool ok = ed25519_verify(key, sig, std::string_view(static_cast<const char*>(map), size));
  if (size) ::munmap(map, size);
  return ok;
}

// A .minisig file: untrusted comment, signature line, trusted comment,
// global signature.
struct SignatureFile {
  std::string alg, key_id, signature, trusted, global;
};

std::string parse_signature(std::string_view text, SignatureFile& out) {
  auto lines = lines_of(text);
  const std::string trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(trusted_prefix, 0) != 0)
    return "Invalid signature file";
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdLen + kSigLen || !global || global->size() != kSigLen)
    return "Invalid signature file";
  out.alg = sig->substr(0, 2);
  if (out.alg != "Ed" && out.alg != "ED") return "Unsupported signature algorithm";
  out.key_id = sig->substr(2, kKeyIdLen);
  out.signature = sig->substr(2 + kKeyIdLen);
  out.trusted = lines[2].substr(trusted_prefix.size());
  out.global = *global;
  return {};
}

// Everything but the file: the key, the signature file's form, and the
// trusted comment's own signature (over the file's signature and the
// comment, so neither can be swapped).
std::string check_signature(std::string_view signature_text, std::string_view pubkey, PublicKey& key,
                            SignatureFile& sig) {
  if (!parse_public_key(pubkey, key)) return "Invalid public key";
  if (std::string failure = parse_signature(signature_text, sig); !failure.empty()) return failure;
  // Compared before any signature is checked, so that a wrong key gets a message of its own.
  if (sig.key_id != key.key_id) return "Signature was made by another key";
  if (!ed25519_verify(key.key, sig.global, sig.signature + sig.trusted))
    return "Trusted comment signature verification failed";
  return {};
}

}  // namespace

Status minisign_verify_file(const std::filesystem::path& path, std::string_view signature_text,
                            std::string_view pubkey) {
  PublicKey key;
  SignatureFile sig;
  if (std::string failure = check_signature(signature_text, pubkey, key, sig); !failure.empty())
    return Status::fail(ErrorKind::BadInput, failure);
  bool ok, readable;
  // "ED" signs the 64-byte digest and "Ed" the file's own bytes; parse_signature lets no other
  // value through, so the else branch is the legacy form.
  if (sig.alg == "ED") {
    std::string digest;
    readable = blake2b_file(path, digest);
    ok = readable && ed25519_verify(key.key, sig.signature, digest);
  } else {
    ok = ed25519_verify_file(key.key, sig.signature, path, readable);
  }
  // Tested before `ok`, which is false for an unreadable file too. Only a mismatch is reported as
  // BadInput.
  if (!readable) return Status::fail("Failed to read signed file");
  if (!ok) return Status::fail(ErrorKind::BadInput, "Signature verification failed");
  return Status::ok();
}

Result<std::string> minisign_trusted_comment(std::string_view signature_text, std::string_view pubkey) {
  PublicKey key;
  SignatureFile sig;
  if (std::string failure = check_signature(signature_text, pubkey, key, sig); !failure.empty())
    return Result<std::string>::fail(ErrorKind::BadInput, failure);
  return Result<std::string>::ok(sig.trusted);
}

// Walks the tab-separated fields and returns the first that starts with "file:", so
// "timestamp:1\tfile:app.deb\thashed" gives "app.deb".
std::string minisign_signed_file_name(const std::string& comment) {
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find('\t', start);
    if (end == std::string::npos) end = comment.size();
    std::string_view field(comment.data() + start, end - start);
    if (field.rfind("file:", 0) == 0) return std::string(field.substr(5));
    start = end + 1;
  }
  return {};
}

}  // namespace kestrova
