// The AWS client layer: one header for all of it.
//
//   aws::ClientConfig cfg;
//   cfg.credentials = {access_key_id, secret_access_key};
//   cfg.region = "eu-central-1";
//   aws::Ec2Client ec2(cfg);                    // endpoint: AWS_ENDPOINT_URL_EC2 / AWS_ENDPOINT_URL
//   auto [vpcs, err] = ec2.DescribeVpcs({}, {{"tag:ClusterID", {"7"}}});   // every page
//   if (err) { if (aws::ErrorCode(err) == "UnauthorizedOperation") ...; }
//
// sigv4.hpp   signing (canonical request, SigV4 headers)
// http.hpp    the HTTP exchange (libcurl) and the Transport seam for tests
// client.hpp  errors (AwsError), endpoints (env variables), retries, ServiceClient
// xml.hpp     safe XML parsing and the XML error bodies
// query.hpp   the EC2/IAM/STS query protocol, tags, filters, paging
// ec2.hpp     EC2 operations and waiters
// iam.hpp     IAM GetUser, STS GetCallerIdentity, ARN parsing
// quotas.hpp  Service Quotas (JSON 1.1)
// s3.hpp      S3 objects, listings, multipart uploads
#pragma once

#include "aws/client.hpp"
#include "aws/ec2.hpp"
#include "aws/http.hpp"
#include "aws/iam.hpp"
#include "aws/query.hpp"
#include "aws/quotas.hpp"
#include "aws/s3.hpp"
#include "aws/sigv4.hpp"
#include "aws/xml.hpp"
