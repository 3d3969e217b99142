// AWS Signature Version 4: the canonical request, the string to sign, the signing key and the
// Authorization header, for header-signed requests.
//
// The signer works on the request as it goes on the wire except for the path, which it takes
// unencoded ("/my key/ü") and encodes itself, because S3 and the other services encode it
// differently: S3 signs the path encoded once, every other service encodes the encoded path a
// second time. Query names and values are also given unencoded; the signer encodes, sorts and
// joins them. Every header given is signed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aws {

// The keys a request is signed with. The session token, when there is one, is sent as
// "X-Amz-Security-Token" and signed like any other header.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// S3's marker for a body that is not hashed (only sensible over TLS).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningRequest {
  std::string method = "GET";
  std::string path = "/";  // unencoded
  Pairs query;             // unencoded names and values, in any order, repeats allowed
  Pairs headers;           // as sent; must hold "host" and "x-amz-date"
  // Lower-case hex SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
};

struct SigningScope {
  std::string region;   // "us-east-1"
  std::string service;  // "ec2", "iam", "s3", "servicequotas", "sts"
  std::string amz_date; // "20150830T123600Z"; its first eight characters are the scope's date
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;   // value of the Authorization header
};

// Signs `req`. `single_encode_path` is S3's rule (the path is encoded once, "." and ".." kept);
// the other services encode the path twice.
Signature Sign(const SigningRequest& req, const Credentials& creds, const SigningScope& scope,
               bool single_encode_path);

// RFC 3986 percent-encoding as SigV4 wants it: A-Z a-z 0-9 - _ . ~ stay, every other byte
// becomes %XY (upper-case hex); '/' stays when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// The canonical query string of `query`: names and values encoded, sorted by name then value,
// joined with '&'.
std::string CanonicalQuery(const Pairs& query);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Lower-case hex SHA-256 of `length` bytes of the file at `path` from `offset`; empty text when
// the file cannot be read that far.
std::string Sha256HexOfFile(const std::string& path, unsigned long long offset,
                            unsigned long long length);
// Raw HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
// Standard base64 with padding.
std::string Base64(std::string_view bytes);

// "yyyymmddThhmmssZ" of `t` in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

}  // namespace aws
