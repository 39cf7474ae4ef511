// The three topic-type families.
#include "Topics.h"

namespace zan::vyx::datatransfer::python {

// Binds the family named "NotificationSample"; names.of appends suffixes, so its subscriber class
// is NotificationSampleSubscriber.
void bind_Vyxdatatransfericd_0001(py::module_ module) {
  bindFamily<NotificationSample>(module, {"NotificationSample"}, [](Bound<NotificationSample>& cls) {
    // This adds getData_stream_identifier and setData_stream_identifier, with the docstrings
    // "Return data_stream_identifier" and "Set data_stream_identifier".
    VYX_DT_FIELD(cls, NotificationSample, Data_stream_identifier, "data_stream_identifier");
    VYX_DT_FIELD(cls, NotificationSample, Notification_type, "notification_type");
  });
}

void bind_Vyxdatatransfericd_0002(py::module_ module) {
  bindFamily<Sample>(module, {"Sample"}, [](Bound<Sample>& cls) {
    // Each of the six fields gets a getter and a setter on the Sample data class, in the order
    // written here.
    VYX_DT_FIELD(cls, Sample, Topic_id, "topic_id");
    VYX_DT_FIELD(cls, Sample, Meta_data_length, "meta_data_length");
    VYX_DT_FIELD(cls, Sample, Meta_data, "meta_data");
    VYX_DT_FIELD(cls, Sample, Sample_id, "sample_id");
    VYX_DT_FIELD(cls, Sample, Data_length, "data_length");
    VYX_DT_FIELD(cls, Sample, Data, "data");
  });
}

void bind_Vyxdatatransfericd_0003(py::module_ module) {
  bindFamily<DataPacket>(module, {"DataPacket"}, [](Bound<DataPacket>& cls) {
    VYX_DT_FIELD(cls, DataPacket, Data_stream_identifier, "data_stream_identifier");
    VYX_DT_FIELD(cls, DataPacket, Notification_type, "notification_type");
    VYX_DT_FIELD(cls, DataPacket, Sample_length, "sample_length");
    VYX_DT_FIELD(cls, DataPacket, Writer_index, "writer_index");
    VYX_DT_FIELD(cls, DataPacket, Timestamp, "timestamp");
    // The field named Sample yields getSample and setSample on DataPacket; these are accessors,
    // separate from the Sample class bound by bind_Vyxdatatransfericd_0002.
    VYX_DT_FIELD(cls, DataPacket, Sample, "sample");
  });
}

}  // namespace zan::vyx::datatransfer::python
