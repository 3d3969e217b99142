/*
 * Keeps named logo images in the database and hands them out as the model type. A create passes
 * through its checks first, the encoding's characters and then the image bytes, and only after
 * both does it open a transaction in which the rows of the same name give way to the new one. The
 * reads and the delete go by name or take the whole table, and errors are given their HTTP status
 * here.
 */
#include "models/appliance/white_labels.hpp"

#include "db/appliance/white_label.hpp"
#include "errors/errors.hpp"
#include "images/content.hpp"

namespace models {

namespace {

WhiteLabel serialize(const db::WhiteLabel& r) {
  return WhiteLabel{r.ID, r.Name, r.Image, r.Size, r.Dimensions, r.Encoding};
}

base::Error notFound() { return errors::NewError(10129101, "WhiteLabel not found.").WithStatus(404); }

}  // namespace

bool ValidLogoName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Read as unsigned, the bytes of a UTF-8 name (0x80 and up) pass the control-character test; a
  // signed char would make them negative and so below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool ValidLogoEncoding(const std::string& encoding) {
  // Only length and characters are tested, so an empty encoding passes, while "image/png; q=1"
  // fails at the ";".
  if (encoding.size() > 100) return false;
  for (unsigned char c : encoding) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::vector<WhiteLabel>> whiteLabelCtrl::GetWhiteLabels() {
  auto [rows, err] = db::GetAllWhiteLabels(ctx_.DB());
  // Not found means an empty table here: the caller gets an empty list and no error.
  if (err && !err.IsNotFound()) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10129111, "Could not read DB").WithStatus(500)};
  }
  std::vector<WhiteLabel> out;
  for (const auto& r : rows) out.push_back(serialize(r));
  return {std::move(out), {}};
}

base::Result<WhiteLabel> whiteLabelCtrl::GetWhiteLabel(const std::string& name) {
  auto [row, err] = db::GetWhiteLabelByName(ctx_.DB(), name);
  // A failed read answers 500 and must be told apart first, because what remains below is answered
  // as a 404.
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err) {
    ctx_.Log().Error(err);
    return {{}, notFound()};
  }
  return {serialize(row), {}};
}

base::Result<WhiteLabel> whiteLabelCtrl::CreateWhiteLabel(const WhiteLabel& opts) {
  if (!ValidLogoEncoding(opts.Encoding)) {
    ctx_.Log().Error("White label encoding is not a media type: refused.");
    return {{}, errors::NewError(10129102, "Invalid Request data provided.").WithStatus(400)};
  }
  // Logos are served to anyone's browser: the bytes must be the picture they claim to be.
  if (auto cerr = images::CheckPictureText(opts.Image, opts.Encoding)) {
    ctx_.Log().Error("White label image refused: ", cerr);
    return {{}, errors::NewError(10129102, "Invalid Request data provided.").WithStatus(400)};
  }
  // The old logo goes only together with the new one's insert: a replacement that cannot be
  // stored (an image beyond the column) keeps the logo that was there.
  auto [tx, berr] = ctx_.DB().Begin();
  if (berr) {
    ctx_.Log().Error(berr);
    return {{}, base::Error("Could not store the white label: " + berr.Text()).WithStatus(500)};
  }
  if (auto derr = db::DeleteWhiteLabelsByName(*tx, opts.Name)) ctx_.Log().Error(derr);
  db::WhiteLabel row;
  row.Name = opts.Name;
  row.Image = opts.Image;
  row.Size = opts.Size;
  row.Dimensions = opts.Dimensions;
  row.Encoding = opts.Encoding;
  base::Error ierr = row.Create(*tx);
  // The commit is reached only after a successful insert, and a failure of either one gets the
  // same answer below.
  if (!ierr) ierr = tx->Commit();
  if (ierr) {
    ctx_.Log().Info("Create white label failed with error : ", ierr);
    return {{}, base::Error("Image size can not be stored. Image size should be less than 16MB").WithStatus(500)};
  }
  return {serialize(row), {}};
}

base::Result<base::Empty> whiteLabelCtrl::DeleteWhiteLabel(const std::string& name) {
  // The lookup comes first so that an absent name is answered with 404 instead of a delete that
  // matches nothing.
  auto [row, err] = db::GetWhiteLabelByName(ctx_.DB(), name);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, notFound()};
  }
  if (auto derr = db::DeleteWhiteLabelsByName(ctx_.DB(), name)) ctx_.Log().Error(derr);
  return {base::Empty{}, {}};
}

}  // namespace models
