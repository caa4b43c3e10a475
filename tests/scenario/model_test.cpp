// The model's descriptions against its structs: a member left out of BOOST_DESCRIBE_STRUCT
// would never be read from a scenario, silently.
#include "scenario/model.h"

#include <gtest/gtest.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <string>
#include <tuple>

namespace kestrun::scenario {
namespace {

// Converts to any member type, so that T{AnyField{}, ...} compiles for as many as T has.
struct AnyField {
  template <class T>
  operator T() const;
};

template <class T, class... Fields>
constexpr std::size_t fieldCount() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; })
    return fieldCount<T, Fields..., AnyField>();
  else
    return sizeof...(Fields);
}

template <class T>
constexpr std::size_t describedCount() {
  return boost::mp11::mp_size<
      boost::describe::describe_members<T, boost::describe::mod_any_access>>::value;
}

using Described = std::tuple<FuncData, LuaInfo, Dict, ExtractRule, DataSpec, EX, Creator, Browser,
                             PageTiming, Page, Cookie, NVP, PostParam, PostData, Request, Content,
                             Response, CacheObject, Cache, PageTimings, Entry, HAR, HARex>;

TEST(Model, EveryMemberIsDescribed) {
  boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, Described>>([](auto type) {
    using T = typename decltype(type)::type;
    EXPECT_EQ(describedCount<T>(), fieldCount<T>()) << typeid(T).name();
  });
}

}  // namespace
}  // namespace kestrun::scenario
