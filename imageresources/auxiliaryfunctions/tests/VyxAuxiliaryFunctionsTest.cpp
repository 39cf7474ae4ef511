/*
 * Checks that vyxRegisterMetaTypes makes each fixed name resolve to its intended type, that a
 * repeated call keeps the type ids, and that the registered colour maps and lists work as QVariant
 * values.
 */
#include "vyx/VyxAuxiliaryFunctions.h"
#include "vyx/VyxDisplayTypes.h"

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QSequentialIterable>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Each name the display libraries use, with the type it must stand for.
std::vector<std::pair<const char*, QMetaType>> Registrations() {
  return {
      {"ConnectionStatus", QMetaType::fromType<ConnectionStatus>()},
      {"QImage*const", QMetaType::fromType<QImage*>()},
      {"QVector<QRgb>", QMetaType::fromType<QList<unsigned int>>()},
      {"QList<QString>", QMetaType::fromType<QList<QString>>()},
      {"vyx::colorMap_t", QMetaType::fromType<vyx::colorMap_t>()},
      {"vyx::colorMapARGB_t", QMetaType::fromType<vyx::colorMapARGB_t>()},
  };
}

TEST(VyxRegisterMetaTypes, EveryNameResolvesToItsTypeAndIdsStayOnASecondCall) {
  vyx::vyxRegisterMetaTypes();
  std::vector<int> first;
  for (const auto& [name, type] : Registrations()) {
    const QMetaType found = QMetaType::fromName(name);
    ASSERT_TRUE(found.isValid()) << name;
    // fromName must give the same id as fromType, so the name is an alias of the type rather than
    // a separate registration.
    EXPECT_EQ(found.id(), type.id()) << name;
    first.push_back(found.id());
  }
  // A second registration must not move any name to a new id; the two id lists are compared entry
  // by entry in Registrations order.
  vyx::vyxRegisterMetaTypes();
  std::vector<int> second;
  for (const auto& [name, type] : Registrations()) {
    second.push_back(QMetaType::fromName(name).id());
  }
  EXPECT_EQ(first, second);
}

TEST(VyxRegisterMetaTypes, ColourMapsCompareAndListsIterateThroughQVariant) {
  vyx::vyxRegisterMetaTypes();
  vyx::colorMapARGB_t a{};
  vyx::colorMapARGB_t b{};
  b[255] = 0xff0000ffu;
  const QVariant va = QVariant::fromValue(a);
  const QVariant vb = QVariant::fromValue(b);
  // The two maps differ only in one entry, so QVariant equality has to compare their contents.
  EXPECT_NE(va, vb);
  EXPECT_EQ(va, QVariant::fromValue(a));
  EXPECT_EQ(QVariant::compare(va, vb), QPartialOrdering::Less);

  const QVariant list = QVariant::fromValue(QList<unsigned int>{1u, 2u, 3u});
  // The list must be iterable through QVariant; the sum 1 + 2 + 3 = 6 shows that each element was
  // visited once.
  ASSERT_TRUE(list.canConvert<QSequentialIterable>());
  unsigned int sum = 0;
  for (const QVariant& v : list.value<QSequentialIterable>()) {
    sum += v.toUInt();
  }
  EXPECT_EQ(sum, 6u);
}

}  // namespace
