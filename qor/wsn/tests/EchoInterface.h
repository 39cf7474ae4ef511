#pragma once

// A one-operation interface with a wsn mapping plug-in (EchoPlugin.cpp), to test how the flavour finds and
// calls mapping plug-ins.

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/WsnQor.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/RrEntity.h>

#include <string>

namespace qortest {

class Echo : public virtual zan::qor::rr::RrEntity {
 public:
  virtual std::string echo(const std::string& text) = 0;
};

class EchoClient : public virtual zan::qor::rr::ClientRrEntity {
 public:
  // What the factory was given.
  virtual std::string uri() const = 0;
  virtual zan::qor::Qor::Properties properties() const = 0;
};

}  // namespace qortest

template <>
struct zan::qor::QorTypeTraits<qortest::Echo, true> {
  static constexpr const char* name = "qortest_Echo";
  static constexpr const char* libraryName = "qortest";
};
template <>
struct zan::qor::QorTypeTraits<qortest::EchoClient, true> {
  static constexpr const char* name = "qortest_EchoClient";
  static constexpr const char* libraryName = "qortest";
};
