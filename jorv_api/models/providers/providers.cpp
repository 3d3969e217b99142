/*
 * Stores provider records, serves them as JSON, and attaches or detaches general storage providers
 * at a cluster's controller. A create request is validated, its secret is encrypted for the S3 and
 * EC2 types, the credentials are tried against AWS, and then the row is written; an execution
 * provider also gets a background zone refresh. The stored details text is written by DetailsJSON
 * and read back by ParseDetails, so the two must agree on the key names. Attach and detach hold
 * the cluster's lock while they read the cluster, call the controller and save the pair of
 * provider IDs on the cluster row. They write their alert after the lock is released.
 */
#include "models/providers/providers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "app/jobs.hpp"
#include "base/base64.hpp"
#include "db/backups/move_status.hpp"
#include "db/backups/vm_backup.hpp"
#include "db/clusters/alert.hpp"
#include "db/clusters/cluster.hpp"
#include "db/providers/availability_zone.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "ids/uuid.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "mycrypto/mycrypto.hpp"
#include "peer/controller_call.hpp"

namespace models {

namespace {


using db::ProviderMode;

}  // namespace

// The ordered JSON type keeps keys in insertion order, so the same details give the same stored
// text. An NFS provider with just a server IP and a server path, for example, ends up with those
// two keys.
nlohmann::ordered_json DetailsJSON(const ProviderDetails& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("access_key_id", d.AccessKeyID);
  put("secret_access_key", d.SecretAccessKey);
  put("bucket", d.Bucket);
  put("nfs_server_ip", d.NFSServerIP);
  put("nfs_server_path", d.NFSServerPath);
  put("nfs_path", d.NFSPath);
  return j;
}

// Reading is lenient: text that does not parse, or parses to something other than an object, gives
// empty details, and no parse exception reaches the caller. A caller therefore cannot tell broken
// text from a provider that has no details.
ProviderDetails ParseDetails(const std::string& text) {
  ProviderDetails d;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return {};
    // Checking contains first matters because operator[] on a non-const JSON object would insert a
    // missing key. A value of the wrong type counts as absent: {"bucket": 5, "nfs_path": "/a"}
    // gives an empty Bucket and NFSPath "/a".
    auto get = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    d.AccessKeyID = get("access_key_id");
    d.SecretAccessKey = get("secret_access_key");
    d.Bucket = get("bucket");
    d.NFSServerIP = get("nfs_server_ip");
    d.NFSServerPath = get("nfs_server_path");
    d.NFSPath = get("nfs_path");
  } catch (const std::exception&) {
    return {};
  }
  return d;
}

// Costs one cluster lookup per provider, on top of the query that fetched the row, which adds up
// when a list is served.
nlohmann::ordered_json serialiseProvider(app::Context& ctx, const db::Provider& row, bool admin) {
  nlohmann::ordered_json j;
  j["id"] = row.ID;
  j["mode"] = row.Mode;
  j["state"] = row.State;
  j["region"] = row.Region;
  j["name"] = row.Name;
  j["type"] = row.Type;
  auto [clusters, err] = db::GetClustersByGeneralStorageProvider(ctx.DB(), row.ID);
  // Clients see null when no cluster uses the provider and also when the lookup failed; an empty
  // array is not sent.
  if (err || clusters.empty()) {
    j["clusters_assigned"] = nullptr;
  } else {
    j["clusters_assigned"] = nlohmann::ordered_json::array();
    for (const auto& c : clusters) j["clusters_assigned"].push_back(c.ID);
  }
  ProviderDetails d = ParseDetails(row.Details);
  // Clearing the two fields is enough to hide them, because DetailsJSON leaves out empty values:
  // the keys are then absent from the answer, not present as "". This works on the parsed copy, so
  // the row keeps its credentials.
  if (!admin) d.AccessKeyID.clear(), d.SecretAccessKey.clear();
  j["details"] = DetailsJSON(d);
  return j;
}

base::Result<std::vector<nlohmann::ordered_json>> providerCtrl::GetProviders(const std::string& mode,
                                                                             const std::string& type, bool admin) {
  std::vector<nlohmann::ordered_json> out;
  auto [rows, err] = db::GetProvidersByTypeAndMode(ctx_.DB(), mode, type);
  // ReadFailed decides which errors count as a real failure. Any other error falls through, and
  // the rows that came back, possibly none, are served as a normal list.
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  for (const auto& r : rows) out.push_back(serialiseProvider(ctx_, r, admin));
  return {std::move(out), {}};
}

base::Result<nlohmann::ordered_json> providerCtrl::GetProvider(uint32_t id, bool admin) {
  auto [row, err] = db::GetProvider(ctx_.DB(), id);
  if (err) {
    ctx_.Log().Error(err);
    // The database error goes to the log alone; the client gets the same 404 whatever the reason
    // was.
    return {{}, errors::Refuse(404, 10115102, "provider not found.")};
  }
  return {serialiseProvider(ctx_, row, admin), {}};
}

base::Result<nlohmann::ordered_json> providerCtrl::GetProvidersModesAvailability() {
  nlohmann::ordered_json j;
  // std::pair deduces const char* from the literals, so the three entries share one type despite
  // their different lengths, which the braced list needs in order to be iterated.
  for (auto [key, mode] : {std::pair{"GENERAL_STORAGE_PROVIDER", ProviderMode::GeneralStorage},
                           std::pair{"DB_STORAGE_PROVIDER", ProviderMode::DBStorage},
                           std::pair{"EXECUTION_PROVIDER", ProviderMode::Execution}}) {
    // Just the emptiness of the list is used, so the non-admin form is requested and no
    // credentials are carried along. The first mode that cannot be read ends the whole call with
    // its error.
    auto list = GetProviders(std::string(db::ProviderModeText(mode)), "", false);
    if (list.err) return {{}, list.err};
    j[key] = !list.value.empty();
  }
  return {std::move(j), {}};
}

// Collects errors instead of stopping at the first, so a client can correct several fields at
// once. It is more than a field check: it queries the database for the name and, for execution
// providers, calls AWS. A failure of AWS itself is reported through awsUnanswered_ and not through
// the list, so the caller has to look at both.
std::vector<errors::FieldError> providerCtrl::validateNewProvider(const NewProvider& req) {
  std::vector<errors::FieldError> errs;
  auto add = [&](int64_t code, const char* msg, const char* field) { errs.push_back({code, msg, field, ""}); };
  if (req.Name.empty()) {
    add(10115104, "Name is required for creating a storage provider.", "name");
  } else if (auto [same, err] = db::GetProvidersByNameAndMode(ctx_.DB(), req.Name, req.Mode); !err && !same.empty()) {
    add(10115141, "Provider's name is already in use.", "name");
  }
  if (req.Type.empty()) add(10115105, "Type is required for creating a storage provider.", "type");
  const ProviderMode mode = db::ParseProviderMode(req.Mode);
  const bool knownMode = mode != ProviderMode::Other;
  bool pairOK = false;
  if (req.Mode.empty()) {
    add(10115107, "Mode is required for creating a storage provider.", "mode");
  } else if (!req.Type.empty()) {
    // These are the accepted combinations of mode and type. An unknown mode is reported as a mode
    // error, and the type is judged only against a known mode. NFS with the database storage mode,
    // for example, gives the type error alone, as the detail checks below need pairOK.
    pairOK = (mode == ProviderMode::Execution && req.Type == "EC2") ||
             (mode == ProviderMode::GeneralStorage && (req.Type == "S3" || req.Type == "NFS")) ||
             (mode == ProviderMode::DBStorage && req.Type == "S3");
    if (!knownMode) {
      add(10115108, "Invalid storage provider mode field provided.", "mode");
    } else if (!pairOK) {
      add(10115106, "Invalid storage provider type field provided.", "type");
    }
  }
  const ProviderDetails& d = req.Details;
  auto keys = [&] {
    if (d.AccessKeyID.empty()) add(10115112, "Access key ID is required for creating a provider.", "access_key_id");
    if (d.SecretAccessKey.empty()) {
      add(10115113, "Secret access key is required for creating a provider.", "secret_access_key");
    }
  };
  auto region = [&] {
    if (req.Region.empty()) add(10115143, "Region is required for S3 providers.", "region");
  };
  if (pairOK && mode == ProviderMode::DBStorage) {
    keys();
    region();
  } else if (pairOK && mode == ProviderMode::GeneralStorage && req.Type == "S3") {
    keys();
    if (d.Bucket.empty()) add(10115114, "Bucket is required for creating an S3 storage provider.", "url");
    region();
  } else if (pairOK && mode == ProviderMode::GeneralStorage && req.Type == "NFS") {
    if (d.NFSServerPath.empty()) {
      add(10115109, "NFS server path is required for creating an NFS storage provider.", "nfs_server_path");
    }
    if (d.NFSServerIP.empty()) {
      add(10115110, "NFS server IP is required for creating an NFS storage provider.", "nfs_server_ip");
    } else {
      // Sixteen bytes hold an IPv6 address, the larger of the two forms, so one buffer serves both
      // attempts. The parsed bytes are not used; only the result of the parse counts. A host name
      // is refused, since inet_pton does not resolve names.
      unsigned char buf[16];
      if (inet_pton(AF_INET, d.NFSServerIP.c_str(), buf) != 1 && inet_pton(AF_INET6, d.NFSServerIP.c_str(), buf) != 1) {
        add(10115111, "Invalid NFS server IP field provided.", "nfs_server_ip");
      }
    }
  } else if (mode == ProviderMode::Execution) {
    keys();
    if (!d.AccessKeyID.empty() && !d.SecretAccessKey.empty()) {
      // The region is fixed because execution requests are not required to name one. Listing the
      // regions serves purely as a test of the keys, and its result is dropped.
      auto [ec2, err] = peer::NewEC2CtrlByCredentials(ctx_, "eu-central-1", d.AccessKeyID, d.SecretAccessKey);
      if (err) {
        add(10115140, "Failed to initiate AWS session.", "");
      } else if (auto [_, rerr] = ec2.GetRegions(); rerr) {
        // Only a refusal of the credentials says they are wrong; an AWS that hung, broke its
        // answer or failed in itself says nothing about them.
        awsUnanswered_ = peer::AWSUnanswered(rerr);
        if (awsUnanswered_ == 0) add(10115139, "The credentials are invalid. JORV2 cannot connect to the AWS services", "");
      }
    }
  }
  return errs;
}

// Proves that the stored credentials can list, write and delete in the bucket, in that order, and
// stops at the first step that fails. It takes the secret in its encrypted form, so CreateProvider
// must encrypt before calling it.
base::Error providerCtrl::validateS3Access(const std::string& accessKeyID, const std::string& encryptedSecret,
                                            const std::string& region, const std::string& bucket) {
  // Wrapping the error in new text would lose its kind, so the status from AWSUnanswered is put on
  // the new error. CreateProvider asks AWSUnanswered about that wrapped error to tell a silent AWS
  // from a refusal.
  auto fail = [&](const std::string& text, const base::Error& err) {
    ctx_.Log().Error(text, err.Text());
    return base::Error(text + err.Text()).WithStatus(peer::AWSUnanswered(err));
  };
  auto [s3, err] = peer::NewS3Ctrl(ctx_, {accessKeyID, encryptedSecret, region});
  if (err) return fail("Failed to connect to AWS S3 service. Err: ", err);
  if (auto [_, lerr] = s3.ListBucket(region, bucket); lerr) return fail("Error listing bucket. Err: ", lerr);
  // A probe object and a local file of this probe's own: a customer's object of a fixed name
  // is never overwritten or deleted, and probes running at once keep apart.
  const std::string token = uuid::NewUUIDV4();
  const std::string key = "some_folder/jorv-probe-" + token + ".txt";
  const std::string local = "/tmp/jorv-s3-probe-" + token + ".txt";
  // O_EXCL makes the open fail if the path already exists, so a file or link that belongs to
  // someone else is not reused. Nothing is written to the file, so the uploaded probe object is
  // empty.
  int fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0600);
  if (fd < 0) return fail("Failed to upload a sample file to the S3 bucket. Err: ",
                          base::Error("cannot create the local probe file " + local));
  // Closes and removes the local file on each return below, whether the probe succeeded or not. It
  // owns the descriptor and its own copy of the path, and must be declared after the open has
  // succeeded.
  struct Cleanup {
    int fd;
    std::string path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, local};
  // An Error converts to true when it holds a failure, so the body of an if like this one is the
  // failure path.
  if (base::Error uerr = s3.UploadToBucket(local, bucket, key)) {
    return fail("Failed to upload a sample file to the S3 bucket. Err: ", uerr);
  }
  if (base::Error derr = s3.DeleteFromBucket(bucket, key)) {
    return fail("Failed to delete a sample file from the S3 bucket. Err: ", derr);
  }
  return {};
}

// The request is taken by value because its secret is replaced on the way. The order matters:
// validate, encrypt, probe the bucket, look up the account, store. A failure at any of these steps
// returns before a row exists.
base::Result<nlohmann::ordered_json> providerCtrl::CreateProvider(NewProvider req) {
  // Kept aside because the field in the request is overwritten with the encrypted form below,
  // while the IAM call needs the plain secret.
  const std::string plainSecret = req.Details.SecretAccessKey;
  const ProviderMode mode = db::ParseProviderMode(req.Mode);
  // Validation sets this member only after a failed region request, so without the reset a second
  // create on the same object could see the result of an earlier one.
  awsUnanswered_ = 0;
  std::vector<errors::FieldError> errs = validateNewProvider(req);
  // Field errors take precedence. If AWS timed out and the name is also missing, the client gets
  // the 422 with the name error; with no field errors it gets the 502 or 504.
  if (errs.empty() && awsUnanswered_ != 0) return {{}, errors::Refuse(awsUnanswered_, 10115139, peer::kAWSDidNotAnswer)};
  if (!errs.empty()) {
    ctx_.Log().Error("Validation error occurred during storage provider creation.");
    return {{}, errors::NewError(errs, 10115103, base::Error("Validation error occurred during storage provider creation."))
                    .WithStatus(422)};
  }
  if (req.Type == "S3" || req.Type == "EC2") {
    auto [key, kerr] = mycrypto::ReadRSAPublicKeyFromFile(ctx_.Conf().PublicKeyForEncryption);
    if (kerr) return {{}, errors::Refuse(500, 10115136, kerr.Text())};
    auto [cipher, eerr] = mycrypto::EncryptWithPublicKey(plainSecret, key);
    if (eerr) return {{}, errors::Refuse(500, 10115137, eerr.Text())};
    // The encrypted bytes are binary, and Base64 turns them into text that can go into the JSON
    // details.
    req.Details.SecretAccessKey = base::Base64Encode(cipher);
  } else {
    // Types other than S3 and EC2 have no use for a secret, and dropping it here keeps a plain one
    // sent by mistake out of the stored details.
    req.Details.SecretAccessKey.clear();
  }
  // Applies to both modes that accept S3, general storage and database storage.
  if (req.Type == "S3") {
    if (base::Error perr = validateS3Access(req.Details.AccessKeyID, req.Details.SecretAccessKey, req.Region,
                                             req.Details.Bucket)) {
      // A non-zero status means that AWS gave no proper answer, which is passed on as such. Zero
      // means the probe failed for another reason, and the client gets that reason as a 422.
      if (int status = peer::AWSUnanswered(perr)) return {{}, errors::Refuse(status, 10115144, peer::kAWSDidNotAnswer)};
      return {{}, errors::Refuse(422, 10115144, perr.Text())};
    }
  }
  db::Provider row;
  row.Mode = req.Mode;
  row.Type = req.Type;
  row.Region = req.Region;
  row.Name = req.Name;
  row.Details = DetailsJSON(req.Details).dump();
  if (mode == ProviderMode::Execution) {
    // The account ID is looked up before the row is stored, so an execution provider is not saved
    // without one.
    auto [iam, ierr] = peer::NewIAMCtrlByCredentials(ctx_, req.Details.AccessKeyID, plainSecret);
    if (ierr) return {{}, errors::Refuse(422, 10127103, "Failed to connect to IAM service.")};
    auto [account, aerr] = iam.GetIAMAccountID();
    if (aerr) {
      if (int status = peer::AWSUnanswered(aerr)) return {{}, errors::Refuse(status, 10127104, peer::kAWSDidNotAnswer)};
      return {{}, errors::Refuse(422, 10127104, "Failed to GET IAM information.")};
    }
    row.AccountID = account;
  }
  if (base::Error cerr = row.Create(ctx_.DB())) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(500, 10115103, "Could not store the provider.")};
  }
  // Must follow Create, because the answer carries the row's ID. It uses the administrator form,
  // so the access key ID and the encrypted secret are included.
  nlohmann::ordered_json served = serialiseProvider(ctx_, row, true);
  if (mode == ProviderMode::Execution) {
    const uint32_t id = row.ID;
    // The job may still run after this request has ended, so it captures copies of plain values
    // and builds its own Context; capturing ctx_ or this could leave it with dangling references.
    std::string reqID = ctx_.GetRequestID(), user = ctx_.GetLoggedInUser();
    if (!app::Jobs().Start([id, reqID, user](std::stop_token) {
          app::Context job = app::Context::Job(reqID, user);
          if (base::Error err = UpdateAvailabilityZonesForProvider(job, id)) job.Log().Error(err);
          job.Log().Info("The zone refresh of provider ", id, " has ended");
        })) {
      // The provider is already stored at this point, so a full pool is logged and the create
      // still succeeds, without the zone refresh having been started.
      ctx_.Log().Error("Could not start the availability-zone refresh: the job pool is full");
    }
  }
  return {std::move(served), {}};
}

base::Result<base::Empty> providerCtrl::DeleteProvider(uint32_t id) {
  auto [row, err] = db::GetProvider(ctx_.DB(), id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10115116, "storage provider not found.")};
  }
  // Which clusters count as users depends on the mode: general storage and execution providers are
  // looked up through different cluster queries. A database storage provider has no such check and
  // goes straight to the delete.
  if (row.ModeOf() == ProviderMode::GeneralStorage) {
    auto [cl, cerr] = db::GetClustersByGeneralStorageProvider(ctx_.DB(), id);
    if (!cerr && !cl.empty()) return {{}, errors::Refuse(422, 10115117, "Storage provider is in use by at least one cluster.")};
  }
  // The zones of an execution provider are removed before its row, so that they do not outlive it.
  if (row.ModeOf() == ProviderMode::Execution) {
    auto [cl, cerr] = db::GetClustersByExecutionProvider(ctx_.DB(), id);
    if (!cerr && !cl.empty()) return {{}, errors::Refuse(422, 10115142, "Execution provider is in use by at least one cluster.")};
    (void)db::DeleteAvailabilityZonesByExecutionProvider(ctx_.DB(), id);
  }
  if (base::Error derr = row.Delete(ctx_.DB())) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(500, 10115116, "Could not delete the provider.")};
  }
  return {{}, {}};
}

base::Result<std::vector<std::string>> providerCtrl::GetProviderInstanceTypes(uint32_t id, const std::string& region,
                                                                             const std::string& zone) {
  // The lookup includes the mode, so the ID of a storage provider is answered with 404 as well.
  if (auto [_, err] = db::GetProviderByIDAndMode(ctx_.DB(), id, ProviderMode::Execution); err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10100149, "Execution Provider not found.")};
  }
  auto [ec2, eerr] = peer::NewEC2Ctrl(ctx_, region, id);
  if (eerr) return {{}, errors::Refuse(500, 10100150, "Cannot initialize EC2 service.")};
  auto [offers, oerr] = ec2.GetAvailabilityZoneInstanceTypes(zone);
  if (oerr) {
    if (int status = peer::AWSUnanswered(oerr)) return {{}, errors::Refuse(status, 10100151, peer::kAWSDidNotAnswer)};
    return {{}, errors::Refuse(404, 10100151, "Could not fetch regions instance types.")};
  }
  // The answer is the overlap of what the zone offers and what the configuration lists, in the
  // order of the offers. With offers A, B, C and a configured list of C, A, the result is A, C.
  const auto& wanted = ctx_.Conf().AWSInstanceTypes;
  std::vector<std::string> out;
  for (const auto& o : offers) {
    if (std::find(wanted.begin(), wanted.end(), o.instance_type) != wanted.end()) out.push_back(o.instance_type);
  }
  return {std::move(out), {}};
}

// ---- assignment to clusters ----

namespace {

// Failing to write the alert is logged and nothing more, so it does not change the outcome of the
// attach or detach it describes.
void writeProviderAlert(app::Context& ctx, bool attach, bool ok, uint32_t providerID, uint32_t clusterID,
                        const std::string& description) {
  db::Alert a;
  a.ObjectType = "Provider";
  a.SubType = attach ? "Attach General Storage Provider" : "Detach General Storage Provider";
  a.Title = attach ? "Attach provider to cluster" : "Detach provider to cluster";
  a.Level = ok ? "Success" : "Failure";
  a.ClusterID = clusterID;
  a.ObjectID = std::to_string(providerID);
  a.Description = description;
  if (base::Error err = a.Create(ctx.DB())) ctx.Log().Error(err);
}

// The controller's code of a refusal (raised by 11000000 on the way in) and its message.
std::string refusalNote(const base::Error& err) {
  // An error that does not carry the JSON form has no code to convert, so its plain text is used.
  // Otherwise the offset is taken off again: code 11000042 with message "busy" becomes "busy
  // (42)".
  const errors::ErrorJson* j = errors::AsJson(err);
  if (!j) return err.Text();
  return j->Message + " (" + std::to_string(j->ErrorCode - 11000000) + ")";
}

// The part of the controller's answer that is needed here. The optional keeps a missing ID apart
// from an ID of 0, and the signed 64-bit type lets a negative value be noticed before it is
// narrowed.
struct QuenlorProviderID {
  std::optional<int64_t> ID;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
  }
};

}  // namespace

base::Result<base::Empty> providerCtrl::AssignProviderToCluster(uint32_t providerID, uint32_t clusterID) {
  const std::string ids = std::to_string(providerID) + " to cluster " + std::to_string(clusterID) + ".";
  // Starts out as the failure text. Each refusal below appends its reason, and success replaces
  // the whole string, so the alert has a fitting description on every path.
  std::string description = "Failed to attach general storage provider " + ids;
  bool ok = false;
  base::Result<base::Empty> res;
  {
    // Taken before the cluster row is read, so that the check for an existing provider, the
    // controller call and the save happen under one lock. The enclosing block ends it before the
    // alert is written.
    peer::ClusterLock lock(clusterID);
    // Running the steps in a lambda called on the spot lets them return early, while the logging
    // and the alert after the block still run for each outcome.
    res = [&]() -> base::Result<base::Empty> {
      auto [prov, perr] = db::GetProvider(ctx_.DB(), providerID);
      if (perr) {
        description += " Error: Provider not found.";
        return {{}, errors::Refuse(404, 10115120, "storage provider not found.")};
      }
      if (prov.ModeOf() != ProviderMode::GeneralStorage) {
        description += " Error: Provider not a general storage provider.";
        return {{}, errors::Refuse(422, 10115122, "Storage provider is not a general storage provider.")};
      }
      auto [cl, cerr] = db::GetCluster(ctx_.DB(), clusterID);
      if (cerr) {
        description += " Error: Cluster not found.";
        return {{}, errors::Refuse(404, 10115121, "Cluster not found.")};
      }
      // Refused only when both IDs are set. A cluster that has just one of them is not treated as
      // attached and can go through the attach again.
      if (cl.GeneralStorageProviderID && cl.QuenlorGeneralStorageProviderID) {
        description += " Error: Cluster has already a provider attached.";
        return {{}, errors::Refuse(409, 10115123, "Cluster already has an assigned storage provider.")};
      }
      ProviderDetails d = ParseDetails(prov.Details);
      auto [key, kerr] = mycrypto::ReadRSAPublicKeyFromFile(ctx_.Conf().PublicKeyForEncryption);
      if (kerr) {
        description += " Error: Could not encrypt credentials.";
        return {{}, errors::Refuse(500, 10115124, kerr.Text())};
      }
      // The access key ID is stored in plain form, so it is encrypted here before it leaves. The
      // secret was encrypted when the provider was created and is sent on as stored; encrypting it
      // again would give the controller a value wrapped twice.
      auto [user, eerr] = mycrypto::EncryptWithPublicKey(d.AccessKeyID, key);
      if (eerr) {
        description += " Error: Could not encrypt credentials.";
        return {{}, errors::Refuse(500, 10115125, eerr.Text())};
      }
      nlohmann::ordered_json details = nlohmann::ordered_json::object();
      auto put = [&](const char* k, const std::string& v) {
        if (!v.empty()) details[k] = v;
      };
      put("username", base::Base64Encode(user));
      put("password", d.SecretAccessKey);
      put("bucket", d.Bucket);
      put("region", prov.Region);
      put("nfs_server_ip", d.NFSServerIP);
      put("nfs_server_path", d.NFSServerPath);
      put("nfs_path", d.NFSPath);
      nlohmann::ordered_json body;
      body["type"] = prov.Type;
      body["details"] = details;
      auto [ans, aerr] = peer::SendToController(ctx_, cl,
                                          {.method = "POST", .path = "api/storage_provider", .body = body.dump(),
                                           .failureLog = "Failed to assign storage provider to cluster on port:",
                                           .undecodable = "Failed to assign storage provider to cluster."});
      if (aerr) {
        // Three kinds of failure are kept apart. No answer becomes a connection error, a refusal
        // is returned unchanged so that the client sees the controller's own code and message, and
        // anything else becomes a general attach error.
        switch (peer::FailureOf(aerr)) {
          case peer::CallFailure::kNoAnswer:
            description += " Error: Could not connect with the cluster.";
            return {{}, errors::Refuse(500, 10115126, "Cannot connect to Cluster.")};
          case peer::CallFailure::kRefused:
            description += " Error: " + refusalNote(aerr);
            return {{}, aerr};
          default:
            description += " Cluster responded with an unknown error.";
            return {{}, errors::Refuse(500, 10115127, "Failed to assign storage provider to cluster.")};
        }
      }
      QuenlorProviderID qid;
      // An attach answer without the controller's ID cannot be repaired later (the repair
      // would take any ID for a mismatch and delete the provider again): it is a failure.
      if (!json::Decode(ans.Body, qid, nullptr) || !qid.ID || *qid.ID <= 0) {
        ctx_.Log().Error("The controller answered the attach without a provider ID: ", ans.Body);
        description += " Cluster responded with an unknown error.";
        return {{}, errors::Refuse(500, 10115127, "Failed to assign storage provider to cluster.")};
      }
      // Both IDs are saved together: ours names the provider row, the controller's is what
      // DeassignInconsistentProviderFromCluster later compares with the controller's answer.
      cl.GeneralStorageProviderID = providerID;
      cl.QuenlorGeneralStorageProviderID = static_cast<uint32_t>(*qid.ID);
      // Naming the fields limits the write to these two columns. The controller has already
      // accepted the provider by now, so an error from the save goes to the log and the attach is
      // reported as done.
      if (base::Error serr = db::updateFields(ctx_.DB(), cl, "clusters",
                                               {"GeneralStorageProviderID", "QuenlorGeneralStorageProviderID"})) {
        ctx_.Log().Error(serr);
      }
      ok = true;
      description = "Successfully attached general storage provider " + ids;
      return {{}, {}};
    }();
  }
  if (res.err) ctx_.Log().Error(res.err);
  writeProviderAlert(ctx_, true, ok, providerID, clusterID, description);
  return res;
}

// An empty error means that the provider may be detached; otherwise the text gives the reason,
// which the caller passes on to the client. Moves in either direction and running template
// creations block a detach. It takes no lock itself; DeassignProviderFromCluster calls it while
// holding the cluster's lock.
base::Error providerCtrl::canDeassignSPFromCluster(uint32_t clusterID) {
  const std::string id = std::to_string(clusterID);
  if (auto [from, err] = db::GetOngoingMovesBySrcClusterID(ctx_.DB(), clusterID); !err && !from.empty()) {
    ctx_.Log().Warn("An ongoing move from cluster ID " + id + " exists.");
    return base::Error("An ongoing move from cluster exists.");
  }
  if (auto [to, err] = db::GetOngoingMovesByDestClusterID(ctx_.DB(), clusterID); !err && !to.empty()) {
    ctx_.Log().Warn("An ongoing move to cluster ID " + id + " exists.");
    return base::Error("An ongoing move to cluster exists.");
  }
  auto [groups, gerr] = db::GetResourceGroupsFromCluster(ctx_.DB(), clusterID);
  if (!gerr) {
    for (const auto& g : groups) {
      auto [running, terr] = db::GetOngoingTemplatesByRG(ctx_.DB(), g.ID);
      if (!terr && !running.empty()) {
        std::string names;
        // Joins the IDs for the log, so templates 4 and 9 give "4, 9". The first resource group
        // with running templates ends the search, and later groups are not listed.
        for (const auto& t : running) names += (names.empty() ? "" : ", ") + std::to_string(t.ID);
        ctx_.Log().Error("Resource group " + std::to_string(g.ID) + " has backups being made: " + names);
        return base::Error("An ongoing template creation of a VM of the cluster exists.");
      }
    }
  }
  return {};
}

base::Result<base::Empty> providerCtrl::DeassignProviderFromCluster(uint32_t providerID, uint32_t clusterID) {
  std::string description = "Failed to detach general storage provider " + std::to_string(providerID) +
                            " to cluster " + std::to_string(clusterID) + ".";
  bool ok = false;
  base::Result<base::Empty> res;
  {
    peer::ClusterLock lock(clusterID);
    res = [&]() -> base::Result<base::Empty> {
      if (auto [_, perr] = db::GetProvider(ctx_.DB(), providerID); perr) {
        description += " Error: Provider not found.";
        return {{}, errors::Refuse(404, 10115130, "storage provider not found.")};
      }
      auto [cl, cerr] = db::GetCluster(ctx_.DB(), clusterID);
      if (cerr) {
        description += " Error: Cluster not found.";
        return {{}, errors::Refuse(404, 10115131, "Cluster not found.")};
      }
      if (cl.State() != db::ClusterStatus::Enabled) {
        description += " Error: Cluster is not enabled.";
        return {{}, errors::Refuse(500, 10115132, "Cluster not assigned to the storage provider.")};
      }
      // This check matters because the DELETE below names no provider: the controller is asked to
      // drop whichever one it has. Without it, a request for provider 3 could detach provider 5.
      if (!cl.GeneralStorageProviderID || *cl.GeneralStorageProviderID != providerID) {
        description += " Error: Provider is not a general storage provider.";
        return {{}, errors::Refuse(409, 10115132, "Cluster not assigned to the storage provider.")};
      }
      // Comes last before the controller call, since that call is the step that actually takes the
      // storage away.
      if (base::Error why = canDeassignSPFromCluster(clusterID)) {
        description += " Error: Cannot deassign provider from cluster as operation is in progress. " + why.Text();
        return {{}, errors::Refuse(409, 10115133, why.Text())};
      }
      auto [ans, aerr] = peer::SendToController(ctx_, cl,
                                          {.method = "DELETE", .path = "api/storage_provider",
                                           .failureLog = "Failed to delete storage provider from cluster on port:",
                                           .undecodable = "Failed to delete storage provider from cluster."});
      if (aerr) {
        switch (peer::FailureOf(aerr)) {
          case peer::CallFailure::kNoAnswer:
            description += " Error: Could not connect with the cluster.";
            return {{}, errors::Refuse(500, 10115134, "Cannot connect to Cluster.")};
          case peer::CallFailure::kRefused:
            description += " Error: " + refusalNote(aerr);
            return {{}, aerr};
          default:
            description += " Cluster responded with an unknown error.";
            return {{}, errors::Refuse(500, 10115135, "Failed to delete storage provider from cluster.")};
        }
      }
      // Both IDs are emptied together, so that a later attach finds the cluster free.
      cl.GeneralStorageProviderID.reset();
      cl.QuenlorGeneralStorageProviderID.reset();
      if (base::Error serr = db::updateFields(ctx_.DB(), cl, "clusters",
                                               {"GeneralStorageProviderID", "QuenlorGeneralStorageProviderID"})) {
        ctx_.Log().Error(serr);
      }
      ok = true;
      description = "Successfully detached general storage provider " + std::to_string(providerID) +
                    " from cluster " + std::to_string(clusterID) + ".";
      return {{}, {}};
    }();
  }
  if (res.err) ctx_.Log().Error(res.err);
  writeProviderAlert(ctx_, false, ok, providerID, clusterID, description);
  return res;
}

// Compares the provider the controller reports with the one on the cluster row and deletes it at
// the controller if they differ. It changes no database row and writes no alert. An empty error
// means that there was nothing to remove or that the removal worked.
base::Error providerCtrl::DeassignInconsistentProviderFromCluster(std::optional<uint32_t> providerID,
                                                                   uint32_t clusterID) {
  peer::ClusterLock lock(clusterID);
  auto [cl, cerr] = db::GetCluster(ctx_.DB(), clusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return cerr;
  }
  const std::string port = std::to_string(cl.Port);
  auto [ans, aerr] = peer::SendToController(ctx_, cl, {.method = "GET", .path = "api/storage_provider",
                                                 .failureLog = "Failed to read the storage provider of cluster on port:"});
  if (aerr) {
    // Without an answer it is unknown what the controller holds, so the caller gets the error and
    // nothing is deleted.
    if (peer::ControllerGaveNoAnswer(aerr)) return aerr;
    return {};  // an error answer counts as no provider at the controller
  }
  QuenlorProviderID at;
  if (!json::Decode(ans.Body, at, nullptr) || !at.ID) return {};
  // Only the presence of providerID counts here, not its value; the comparison uses the
  // controller's ID saved at attach time. With 7 saved and 7 reported the provider stays. With 9
  // reported, with no saved ID or with no providerID passed, it is deleted.
  if (providerID && cl.QuenlorGeneralStorageProviderID && *cl.QuenlorGeneralStorageProviderID == *at.ID) return {};
  auto [_, derr] = peer::SendToController(ctx_, cl, {.method = "DELETE", .path = "api/storage_provider",
                                               .failureLog = "Failed to delete storage provider from cluster on port:"});
  if (derr) {
    // Tells a controller that could not be reached from one that answered but did not delete, as
    // the caller sees nothing but the text.
    if (peer::ControllerGaveNoAnswer(derr)) return base::Error("Failed to connect with Quenlor on port:" + port);
    return base::Error("Failed to delete existing storage provider from cluster");
  }
  return {};
}

}  // namespace models
