#pragma once

// What the generator reads for vyxImageHandling: the image-handling class and the enumerations the
// display code shares with the data path.

#include "vyx/ImageHandling.h"
#include "vyx/VyxMetaData.pb.h"
#include "zan/vyx/datatransfer/TopicTypes.h"
