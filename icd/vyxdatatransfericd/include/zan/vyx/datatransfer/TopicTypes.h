#pragma once
// Topic types of the data-transfer interface. They declare accessors only; each middleware mapping derives
// its own classes that hold the values (create them with a publisher's or subscriber's createDataEntity()).

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/ps/DataEntity.h>
#include <zan/qor/types/Blob.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zan::vyx::datatransfer {

/// What a notification or packet is about. Carried as a signed 32-bit integer; receivers treat values other
/// than these four as unknown, so any value must travel unchanged.
enum NotificationType : std::int32_t {
    NEW_DATA = 0,   ///< a new sample is in the stream's ring (or, in a DataPacket, carried by it)
    PUB_REG = 1,    ///< the stream's publisher has registered (again)
    PUB_UNREG = 2,  ///< the stream's publisher has unregistered
    SHM_DEL = 3,    ///< the stream's shared-memory segment has been deleted
};

/// A broker's notification to the local subscribers of a stream. Key: data_stream_identifier.
class NotificationSample : public zan::qor::ps::DataEntity<NotificationSample> {
public:
    ~NotificationSample() override;

    virtual std::string getData_stream_identifier() const = 0;
    virtual void setData_stream_identifier(const std::string& value) = 0;
    virtual NotificationType getNotification_type() const = 0;
    virtual void setNotification_type(NotificationType value) = 0;
};

/// One sample as it travels between brokers. Key: sample_id.
class Sample : public zan::qor::ps::DataEntity<Sample> {
public:
    ~Sample() override;

    virtual std::int32_t getTopic_id() const = 0;  ///< 0 2-D image, 1 3-D image, 2 binary array
    virtual void setTopic_id(std::int32_t value) = 0;
    virtual std::int32_t getMeta_data_length() const = 0;
    virtual void setMeta_data_length(std::int32_t value) = 0;
    virtual std::shared_ptr<zan::qor::types::Blob> getMeta_data() const = 0;
    virtual void setMeta_data(const std::shared_ptr<zan::qor::types::Blob>& value) = 0;
    virtual std::int32_t getSample_id() const = 0;
    virtual void setSample_id(std::int32_t value) = 0;
    virtual std::int32_t getData_length() const = 0;
    virtual void setData_length(std::int32_t value) = 0;
    virtual std::shared_ptr<zan::qor::types::Blob> getData() const = 0;
    virtual void setData(const std::shared_ptr<zan::qor::types::Blob>& value) = 0;
};

/// One ring slot as a broker sends it to the brokers that import the stream. Key: data_stream_identifier.
class DataPacket : public zan::qor::ps::DataEntity<DataPacket> {
public:
    ~DataPacket() override;

    virtual std::string getData_stream_identifier() const = 0;
    virtual void setData_stream_identifier(const std::string& value) = 0;
    virtual NotificationType getNotification_type() const = 0;
    virtual void setNotification_type(NotificationType value) = 0;
    virtual std::int32_t getSample_length() const = 0;
    virtual void setSample_length(std::int32_t value) = 0;
    /// The low 32 bits of the slot's 64-bit writer index.
    virtual std::int32_t getWriter_index() const = 0;
    virtual void setWriter_index(std::int32_t value) = 0;
    /// Time of the write, milliseconds since the Unix epoch.
    virtual std::uint64_t getTimestamp() const = 0;
    virtual void setTimestamp(std::uint64_t value) = 0;
    virtual std::shared_ptr<Sample> getSample() const = 0;
    virtual void setSample(const std::shared_ptr<Sample>& value) = 0;
};

}  // namespace zan::vyx::datatransfer

namespace zan::qor {

template <>
struct QorTypeTraits<zan::vyx::datatransfer::NotificationSample, true> {
    static const char* name;
    static const char* libraryName;
};
template <>
struct QorTypeTraits<zan::vyx::datatransfer::Sample, true> {
    static const char* name;
    static const char* libraryName;
};
template <>
struct QorTypeTraits<zan::vyx::datatransfer::DataPacket, true> {
    static const char* name;
    static const char* libraryName;
};

}  // namespace zan::qor
