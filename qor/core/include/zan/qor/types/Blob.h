/*
 * A data entity that carries a byte array tagged with a MIME type; copying, cloning and getBlob
 * share the bytes through shared_vector instead of duplicating them, and since a blob has no key,
 * keyEquals is false even against its own clone.
 */
#pragma once

#include <zan/qor/ps/DataEntity.h>
#include <zan/qor/shared_vector.h>

#include <memory>
#include <string>

namespace zan::qor::types {

// Byte array with a MIME type. Copies share the bytes.
class Blob : public ps::DataEntity<Blob> {
 public:
  Blob() = default;
  Blob(std::string mimeType, shared_vector<const unsigned char> blob)
      : mimeType(std::move(mimeType)), blob(std::move(blob)) {}
  Blob(const Blob&) = default;
  Blob& operator=(const Blob&) = default;
  ~Blob() override;

  std::unique_ptr<Blob> clone() const override;
  bool keyEquals(const Blob&) const override { return false; }
  std::unique_ptr<Blob> cloneKey() const override;
  bool hasKey() const override { return false; }

  virtual std::string getMimeType() const { return mimeType; }
  virtual void setMimeType(const std::string& value) { mimeType = value; }
  // A copy that shares the bytes.
  virtual shared_vector<const unsigned char> getBlob() const { return blob; }
  virtual void setBlob(const shared_vector<const unsigned char>& value) { blob = value; }
  // Exchanges the handles in place, so the caller gets the old bytes back and no reference count
  // changes.
  virtual void swapBlob(shared_vector<const unsigned char>& value) { blob.swap(value); }

  std::string mimeType;
  shared_vector<const unsigned char> blob;
};

}  // namespace zan::qor::types
