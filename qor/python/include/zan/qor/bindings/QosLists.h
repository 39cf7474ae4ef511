#pragma once
// The QoS lists stay native vectors in Python (bound classes, not copied into Python lists). Include this
// header before pybind11/stl.h in every unit of every module that uses the middleware's types, or the
// units disagree about how the lists are converted.

#include <pybind11/pybind11.h>

#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/rr/qos/QoS.h>

PYBIND11_MAKE_OPAQUE(zan::qor::rr::qos::QosList)
PYBIND11_MAKE_OPAQUE(zan::qor::ps::qos::QosList)
