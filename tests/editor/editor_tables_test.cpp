/*
 * Checks that the editor's copies of the parameter, proposal and genre tables match the
 * processor's entry for entry. The static_assert stops the build when the two parameter counts
 * differ. The tests then compare every field of every row, and compare the discrete-rounding
 * predicate index by index.
 */
#include "editor/editor_tables.h"
#include "processor/parameter_tables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace ed = velmora::editor;

TEST(EditorTables, holdTheSameParameterRowsAsTheProcessor)
{
    static_assert(ed::kParameterCount == velmora::kParameterCount);
    for (std::uint32_t i = 0; i < ed::kParameterCount; ++i) {
        const ed::ParameterSpec& mine = ed::parameterTable[i];
        const velmora::ParameterSpec& theirs = velmora::parameterTable[i];
        // Tags each failure with the row's symbol, so a mismatch names the parameter and not only
        // an index.
        SCOPED_TRACE(theirs.symbol);
        EXPECT_STREQ(mine.name, theirs.name);
        EXPECT_STREQ(mine.symbol, theirs.symbol);
        EXPECT_STREQ(mine.unit, theirs.unit);
        // Float fields must be exactly equal, not merely close.
        EXPECT_EQ(mine.minimum, theirs.minimum);
        EXPECT_EQ(mine.maximum, theirs.maximum);
        EXPECT_EQ(mine.defaultValue, theirs.defaultValue);
        EXPECT_EQ(mine.hints, theirs.hints);
    }
}

TEST(EditorTables, roundTheSameDiscreteParametersAsTheProcessor)
{
    for (std::uint32_t i = 0; i < ed::kParameterCount; ++i)
        EXPECT_EQ(ed::isDiscreteParameter(i), velmora::isDiscreteParameter(i)) << velmora::parameterTable[i].symbol;
    EXPECT_FALSE(ed::isDiscreteParameter(39));
}

TEST(EditorTables, nameTheSameProposalsAndGenresAsTheProcessor)
{
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(ed::proposalNames[i], velmora::proposalNames[i]);
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(ed::genreNames[i], velmora::genreNames[i]);
}

}  // namespace
