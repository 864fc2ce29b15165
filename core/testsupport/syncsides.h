#pragma once

// For targets that link core_sync and gtest: the book, the folder by file
// name and the last sync's state held in memory, as planSync sees them.

#include "summarizedinput.h"
#include "vcardsync.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

struct SyncSides {
    TAdresar list;
    std::map<std::string, std::string> folder;
    std::optional<SyncState> state;

    // The plan of a sync, checked to be the same planned from the cards' summaries.
    [[nodiscard]] SyncPlan plan() const
    {
        SyncInput input;
        input.state = state;
        input.list = list;
        for (const auto& [name, bytes] : folder)
            input.files.push_back({name, bytes});
        SyncPlan planned = planSync(input);
        EXPECT_EQ(describedPlan(planSync(summarized(input))), describedPlan(planned)) << "planned from summaries";
        return planned;
    }

    // A sync planned and carried out on both sides, as the executor does.
    SyncPlan sync()
    {
        SyncPlan planned = plan();
        EXPECT_FALSE(planned.refusal) << planned.refusal.value_or("");
        for (const SyncAction& action : planned.actions) {
            if (action.kind == SyncAction::WriteCard || action.kind == SyncAction::UpdateCard)
                folder[action.file] = action.bytes;
            else if (action.kind == SyncAction::DeleteCard)
                folder.erase(action.file);
        }
        list = planned.list;
        state = planned.state;
        return planned;
    }
};
