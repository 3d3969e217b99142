// S3 REST: objects, listings (every page), multipart uploads streamed from a file.
//
// Addressing: path style ("/bucket/key") when a custom endpoint is set or the bucket's name is
// not usable as a host name label (dots, capitals, underscores, an IP address form); otherwise
// virtual-host style ("bucket.s3.<region>.amazonaws.com/key"). Requests are signed with the
// SHA-256 of their body in x-amz-content-sha256; a file's hash is computed from the file.
#pragma once

#include <string>
#include <vector>

#include "aws/client.hpp"

namespace aws {

struct S3Object {
  std::string key, etag, last_modified, storage_class;
  long long size = 0;
};

struct ObjectInfo {
  long long content_length = 0;
  std::string etag, content_type, last_modified;
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;
};

struct UploadOptions {
  // Files larger than this go in parts of part_size (S3: at least 5 MiB but the last part).
  unsigned long long multipart_threshold = 8ull << 20;
  unsigned long long part_size = 8ull << 20;
};

// Whether `bucket` can stand as a host name label (virtual-host style).
bool IsVirtualHostableBucket(const std::string& bucket);

class S3Client {
 public:
  // config.region is the bucket's region.
  explicit S3Client(const ClientConfig& config);
  const base::Error& init_error() const { return client_.init_error(); }

  base::Error CreateBucket(const std::string& bucket);
  base::Error DeleteBucket(const std::string& bucket);
  // A missing bucket: AwsError with IsNotFound().
  base::Error HeadBucket(const std::string& bucket);

  base::Error PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                        const std::string& content_type = {});
  // One PUT of the whole file, streamed.
  base::Error PutObjectFromFile(const std::string& bucket, const std::string& key, const std::string& path);
  // Streams the object into `path` (made anew; removed again when the transfer fails).
  base::Result<ObjectInfo> GetObject(const std::string& bucket, const std::string& key, const std::string& path);
  // A missing object: AwsError with IsNotFound().
  base::Result<ObjectInfo> HeadObject(const std::string& bucket, const std::string& key);
  base::Error DeleteObject(const std::string& bucket, const std::string& key);
  // Every object under `prefix`, all pages (ContinuationToken); max_keys sets the page size.
  base::Result<std::vector<S3Object>> ListObjectsV2(const std::string& bucket, const std::string& prefix = {},
                                                    int max_keys = 0);

  // Multipart upload. UploadPart sends `length` bytes of `path` from `offset` and answers
  // the part's ETag.
  base::Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key);
  base::Result<std::string> UploadPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                       int part_number, const std::string& path, unsigned long long offset,
                                       unsigned long long length);
  base::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                      const std::vector<CompletedPart>& parts);
  base::Error AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);

  // Uploads a file: one PutObject up to the threshold, else a multipart upload of parts read
  // from the file in turn, aborted when any part or the completion fails (no parts left behind).
  base::Error UploadFile(const std::string& bucket, const std::string& key, const std::string& path,
                         const UploadOptions& options = {});

 private:
  ServiceClient::Request Base(const std::string& method, const std::string& bucket, const std::string& key) const;
  ServiceClient client_;
};

}  // namespace aws
