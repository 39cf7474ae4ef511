#pragma once

namespace zan::qor {

// Type names of an interface or topic type, specialised by the interface libraries:
//   name        selects the exported factory ("generated_" + flavour + "_" + kind + "_" + name)
//   libraryName selects the mapping plug-in ("libqor-" + flavour + "-" + libraryName)
// B tells apart the forms of one interface; which value a type uses is the interface library's choice.
template <class T, bool B>
struct QorTypeTraits;

namespace detail {

template <class T>
concept HasTraitsTrue = requires {
  { QorTypeTraits<T, true>::name };
  { QorTypeTraits<T, true>::libraryName };
};
template <class T>
concept HasTraitsFalse = requires {
  { QorTypeTraits<T, false>::name };
  { QorTypeTraits<T, false>::libraryName };
};

// The traits of T, whichever of its two forms the interface library specialised.
template <class T>
struct TraitsOf {
  static_assert(HasTraitsTrue<T> || HasTraitsFalse<T>,
                "no QorTypeTraits specialisation for this type: include its interface library's header");
  using type = QorTypeTraits<T, HasTraitsTrue<T>>;
};

}  // namespace detail

template <class T>
const char* qorTypeName() {
  return detail::TraitsOf<T>::type::name;
}
template <class T>
const char* qorLibraryName() {
  return detail::TraitsOf<T>::type::libraryName;
}

}  // namespace zan::qor
