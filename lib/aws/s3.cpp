/*
 * Carries out the S3 bucket and object calls over a ServiceClient. Base decides how a bucket is
 * addressed and starts each request; the methods add query, headers and body, and failed answers
 * go through DecodeXmlError. File contents are passed by path, offset and length and not loaded
 * here. UploadFile ties the multipart calls together in the order they need: create, upload the
 * parts, complete, and abort when a part or the completion fails.
 */
#include "aws/s3.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>

#include "aws/xml.hpp"

namespace aws {

// Tells whether the bucket can stand as a single label in the host name. A dot fails the character
// test, so "my.data" is refused although S3 allows such names; wildcard TLS certificates match one
// label only. Names made of digits alone are refused too. A refusal is no error: Base then puts
// the bucket into the path.
bool IsVirtualHostableBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  bool all_digits_and_dots = true;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (!std::isdigit(static_cast<unsigned char>(c))) all_digits_and_dots = false;
  }
  if (all_digits_and_dots) return false;
  return b.front() != '-' && b.back() != '-';
}

S3Client::S3Client(const ClientConfig& config) : client_(Service::kS3, config) {}

ServiceClient::Request S3Client::Base(const std::string& method, const std::string& bucket,
                                      const std::string& key) const {
  ServiceClient::Request r;
  r.method = method;
  // With key "a/b", bucket "my-data" gives host_bucket "my-data" and path "/a/b", while "my.data"
  // gives path "/my.data/a/b". A custom endpoint takes the second form for every bucket. An empty
  // key addresses the bucket itself, as "/" or "/my.data".
  if (client_.endpoint().custom || !IsVirtualHostableBucket(bucket)) {
    r.path = "/" + bucket + (key.empty() ? "" : "/" + key);
  } else {
    r.host_bucket = bucket;
    r.path = "/" + key;
  }
  return r;
}

namespace {

// Works on one input character at a time, so the '&' of an entity it has just written is not
// escaped again.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads the headers only, which serves both HEAD, whose answer has no body, and GET, whose body
// goes to a file.
ObjectInfo InfoOf(const HttpResponse& res) {
  ObjectInfo i;
  std::string len = res.Header("Content-Length");
  std::from_chars(len.data(), len.data() + len.size(), i.content_length);  // stays 0 when unreadable
  i.etag = res.Header("ETag");
  i.content_type = res.Header("Content-Type");
  i.last_modified = res.Header("Last-Modified");
  return i;
}

// Accepts regular files only, since a directory or pipe has no length that could be announced
// ahead of the body. `size` is left alone on failure.
bool FileSize(const std::string& path, unsigned long long& size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<unsigned long long>(st.st_size);
  return true;
}

}  // namespace

base::Error S3Client::CreateBucket(const std::string& bucket) {
  auto r = Base("PUT", bucket, "");
  // S3 does not accept us-east-1 as a location constraint: a bucket is created there by sending no
  // configuration.
  if (client_.region() != "us-east-1")
    r.body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
             XmlEscape(client_.region()) + "</LocationConstraint></CreateBucketConfiguration>";
  return client_.Call(r, DecodeXmlError).err;
}

base::Error S3Client::DeleteBucket(const std::string& bucket) {
  return client_.Call(Base("DELETE", bucket, ""), DecodeXmlError).err;
}

base::Error S3Client::HeadBucket(const std::string& bucket) {
  return client_.Call(Base("HEAD", bucket, ""), DecodeXmlError).err;
}

base::Error S3Client::PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                                const std::string& content_type) {
  auto r = Base("PUT", bucket, key);
  r.body = body;
  if (!content_type.empty()) r.headers.emplace_back("content-type", content_type);
  return client_.Call(r, DecodeXmlError).err;
}

base::Error S3Client::PutObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path) {
  unsigned long long size = 0;
  if (!FileSize(path, size)) return base::Error("cannot read " + path);
  auto r = Base("PUT", bucket, key);
  r.body_file = path;
  // The length is fixed here, before the transfer, and the transport streams that many bytes; the
  // file should not change until the call returns.
  r.body_length = size;
  return client_.Call(r, DecodeXmlError).err;
}

base::Result<ObjectInfo> S3Client::GetObject(const std::string& bucket, const std::string& key,
                                             const std::string& path) {
  auto r = Base("GET", bucket, key);
  // Only a 2xx body goes to the file, so the XML of a failure stays in memory for DecodeXmlError.
  r.response_file = path;
  auto [res, err] = client_.Call(r, DecodeXmlError);
  if (err) return {{}, err};
  return {InfoOf(res), {}};
}

base::Result<ObjectInfo> S3Client::HeadObject(const std::string& bucket, const std::string& key) {
  auto [res, err] = client_.Call(Base("HEAD", bucket, key), DecodeXmlError);
  if (err) return {{}, err};
  return {InfoOf(res), {}};
}

base::Error S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  return client_.Call(Base("DELETE", bucket, key), DecodeXmlError).err;
}

// `max_keys` bounds one page, not the whole list, and 0 or less leaves the page size to S3.
// Objects are gathered over all pages, and an error on a later page discards them.
base::Result<std::vector<S3Object>> S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                                            int max_keys) {
  std::vector<S3Object> out;
  std::string token;
  ListBudget budget(client_.list_limits(), "ListObjectsV2");
  for (;;) {
    auto r = Base("GET", bucket, "");
    r.query.emplace_back("list-type", "2");
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
    if (!token.empty()) r.query.emplace_back("continuation-token", token);
    auto [res, err] = client_.Call(r, DecodeXmlError);
    if (err) return {{}, err};
    if (base::Error berr = budget.Page(res.body.size())) return {{}, berr};
    auto [doc, perr] = ParseXml(res.body);
    if (perr) return {{}, BrokenAnswer("ListObjectsV2: " + perr.Text())};
    pugi::xml_node root = doc->document_element();
    for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents"))
      out.push_back({ChildText(c, "Key"), ChildText(c, "ETag"), ChildText(c, "LastModified"),
                     ChildText(c, "StorageClass"), ChildInt(c, "Size")});
    // IsTruncated decides whether the listing goes on, not the presence of a token. A truncated
    // page must then bring a new token, since without one the next request would start again from
    // the first page.
    if (!ChildBool(root, "IsTruncated")) return {std::move(out), {}};
    std::string next = ChildText(root, "NextContinuationToken");
    if (next.empty()) return {{}, BrokenAnswer("ListObjectsV2: a truncated page without a continuation token")};
    if (next == token) return {{}, BrokenAnswer("ListObjectsV2: the answer repeated its continuation token")};
    token = std::move(next);
  }
}

// Starts the upload and returns the id that UploadPart, CompleteMultipartUpload and
// AbortMultipartUpload need to refer to it.
base::Result<std::string> S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key) {
  auto r = Base("POST", bucket, key);
  r.query.emplace_back("uploads", "");
  auto [res, err] = client_.Call(r, DecodeXmlError);
  if (err) return {{}, err};
  auto [doc, perr] = ParseXml(res.body);
  if (perr) return {{}, base::Error("CreateMultipartUpload: " + perr.Text())};
  std::string id = ChildText(doc->document_element(), "UploadId");
  if (id.empty()) return {{}, base::Error("CreateMultipartUpload: the answer names no upload")};
  return {std::move(id), {}};
}

// Sends `length` bytes of the file from `offset` as one part. The returned ETag has to be kept
// with its part number, because CompleteMultipartUpload lists both; an answer without one is
// therefore an error.
base::Result<std::string> S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id, int part_number, const std::string& path,
                                               unsigned long long offset, unsigned long long length) {
  auto r = Base("PUT", bucket, key);
  r.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  r.body_file = path;
  r.body_offset = offset;
  r.body_length = length;
  auto [res, err] = client_.Call(r, DecodeXmlError);
  if (err) return {{}, err};
  std::string etag = res.Header("ETag");
  if (etag.empty()) return {{}, base::Error("UploadPart: the answer has no ETag")};
  return {std::move(etag), {}};
}

base::Error S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id, const std::vector<CompletedPart>& parts) {
  auto r = Base("POST", bucket, key);
  r.query = {{"uploadId", upload_id}};
  r.headers.emplace_back("content-type", "application/xml");
  r.body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The parts are written in the order given, and S3 requires ascending part numbers. ETags
  // usually include their double quotes, which XmlEscape turns into &quot;.
  for (const CompletedPart& p : parts)
    r.body += "<Part><PartNumber>" + std::to_string(p.part_number) + "</PartNumber><ETag>" + XmlEscape(p.etag) +
              "</ETag></Part>";
  r.body += "</CompleteMultipartUpload>";
  auto [res, err] = client_.Call(r, DecodeXmlError);
  if (err) return err;
  // S3 may answer 200 and put the failure into the body.
  auto [doc, perr] = ParseXml(res.body);
  if (perr) return base::Error("CompleteMultipartUpload: " + perr.Text());
  if (std::string(doc->document_element().name()) == "Error") {
    // The decoder gets a copy with status 500, so that the error is reported as a server failure
    // and not under the status of a successful answer.
    HttpResponse as_error = res;
    as_error.status = 500;
    return DecodeXmlError(as_error);
  }
  return {};
}

base::Error S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                           const std::string& upload_id) {
  auto r = Base("DELETE", bucket, key);
  r.query = {{"uploadId", upload_id}};
  return client_.Call(r, DecodeXmlError).err;
}

// Uploads small files with one PUT and larger ones part by part, one after another. The size is
// read once and each part opens its own range of the path, so the file must stay unchanged until
// the upload ends.
base::Error S3Client::UploadFile(const std::string& bucket, const std::string& key, const std::string& path,
                                 const UploadOptions& o) {
  unsigned long long size = 0;
  if (!FileSize(path, size)) return base::Error("cannot read " + path);
  // A file exactly at the threshold still goes as one PUT. A part size of 0 has to as well,
  // because the loop below would not advance.
  if (size <= o.multipart_threshold || o.part_size == 0) return PutObjectFromFile(bucket, key, path);
  auto [upload_id, err] = CreateMultipartUpload(bucket, key);
  if (err) return err;
  std::vector<CompletedPart> parts;
  base::Error failed;
  // With 20 MiB and a part size of 8 MiB, the offsets are 0, 8 and 16 MiB and the lengths 8, 8 and
  // 4 MiB. The first failed part ends the loop.
  for (unsigned long long offset = 0; offset < size && !failed; offset += o.part_size) {
    // Only stored parts are counted, and a failure ends the loop, so the numbers run from 1
    // without gaps and in ascending order.
    int number = static_cast<int>(parts.size()) + 1;
    auto [etag, perr] = UploadPart(bucket, key, upload_id, number, path, offset, std::min(o.part_size, size - offset));
    if (perr)
      failed = perr;
    else
      parts.push_back({number, etag});
  }
  // Reached with `failed` unset only when every part is stored; an error from the completion takes
  // the same way out through the abort.
  if (!failed) failed = CompleteMultipartUpload(bucket, key, upload_id, parts);
  if (failed) {
    // Leave no stored parts behind; the upload's own failure is what the caller hears.
    AbortMultipartUpload(bucket, key, upload_id);
    return failed;
  }
  return {};
}

}  // namespace aws
