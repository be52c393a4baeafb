// Loader plug-ins are built apart from the engine, so each operation's slot in the virtual table is part
// of the contract. Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the
// operation's byte offset in the table.
#include "loaders/loader/Loader.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>

namespace
{

template <typename MemberFunction> std::ptrdiff_t slotOf(MemberFunction function)
{
    static_assert(sizeof(MemberFunction) == 2 * sizeof(std::ptrdiff_t), "Itanium member function pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &function, sizeof(words));
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual operation";
    return (words[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

} // namespace

TEST(LoaderInterfaceLayout, LoaderSlots)
{
    EXPECT_EQ(slotOf(&Loader::setParameter), 0);
    EXPECT_EQ(slotOf(&Loader::setProgData), 1);
    EXPECT_EQ(slotOf(&Loader::setAdapter), 2);
    EXPECT_EQ(slotOf(&Loader::start), 3);
    EXPECT_EQ(slotOf(&Loader::cancel), 4);
    EXPECT_EQ(slotOf(&Loader::getMessage), 5);
    EXPECT_EQ(slotOf(&Loader::setLogHandler), 6);
    EXPECT_EQ(slotOf(&Loader::destroy), 7);
    // 8 and 9: the destructors, declared last
    static_assert(sizeof(Loader) == sizeof(void*), "no data members");
    static_assert(sizeof(Loader::LoaderState) == 4);
    EXPECT_EQ(Loader::Completed, 0);
    EXPECT_EQ(Loader::Running, 1);
    EXPECT_EQ(Loader::Canceled, 2);
    EXPECT_EQ(Loader::Failed, 3);
}

TEST(LoaderInterfaceLayout, EventHasOnlyItsDestructorVirtual)
{
    static_assert(std::has_virtual_destructor_v<LoaderEvent>);
    static_assert(sizeof(LoaderEvent) == sizeof(void*) * 2 + sizeof(std::string));
}
