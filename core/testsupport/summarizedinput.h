#pragma once

// For targets that link core_sync: the merge's input as the sync gives it
// for a large folder, and a plan and a card's summary written out whole, to
// compare two.

#include "vcardsync.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

// `input` with each file's bytes replaced by its summary; the merge reads
// a card's bytes again through cardBytes, which gives them as they were.
inline SyncInput summarized(SyncInput input)
{
    auto held = std::make_shared<std::map<std::string, std::string>>();
    input.summaries.clear();
    for (VdirFile& file : input.files) {
        input.summaries.push_back(summaryOf(file.bytes));
        (*held)[file.name] = std::move(file.bytes);
        file.bytes.clear();
    }
    input.cardBytes = [held](const std::string& name) -> std::optional<std::string> {
        const auto found = held->find(name);
        return found == held->end() ? std::nullopt : std::optional(found->second);
    };
    return input;
}

// Everything a summary says, on a line.
inline std::string describedSummary(const std::optional<CardSummary>& summary)
{
    if (!summary)
        return "none";
    const CardReading& r = summary->reading;
    std::string text = summary->hash + " uid " + r.uid + (r.plain ? " plain" : " rich") + (summary->cut ? " cut" : "");
    if (r.record)
        text += " record " + std::string(r.record->jmeno.text()) + '|' + std::string(r.record->prijmeni.text()) + '|' +
                std::string(r.record->telefon.text());
    return text;
}

// Everything a plan says, a line each.
inline std::string describedPlan(const SyncPlan& plan)
{
    std::string text = "refusal: " + plan.refusal.value_or("none") + "\nlist:";
    for (int i = 1; i <= plan.list.pocet(); ++i)
        for (const std::string_view field :
             {plan.list.slot(i).jmeno.text(), plan.list.slot(i).prijmeni.text(), plan.list.slot(i).telefon.text()})
            (text += ' ') += field;
    text += "\nchanged " + std::to_string(plan.listChanged) + ", added " + std::to_string(plan.recordsAdded) +
            ", changed " + std::to_string(plan.recordsChanged) + ", removed " + std::to_string(plan.recordsRemoved) +
            ", on the server only " + std::to_string(plan.serverOnly) + ", kind " +
            std::to_string(static_cast<int>(plan.kind)) + " after " + std::to_string(static_cast<int>(plan.kindBefore));
    const auto record = [](const std::shared_ptr<const TKontakt>& r) {
        return r ? std::string(r->jmeno.text()) + '|' + std::string(r->prijmeni.text()) + '|' +
                       std::string(r->telefon.text())
                 : std::string("-");
    };
    for (const SyncAction& a : plan.actions) {
        text += "\naction " + std::to_string(a.kind) + ' ' + std::to_string(static_cast<int>(a.which)) + ' ' + a.file +
                " hash " + a.hash + " record " + record(a.record) + " here " + record(a.here) + " reason " +
                std::to_string(static_cast<int>(a.reason)) + " bytes " + a.bytes;
        for (const std::string& cut : a.cuts)
            text += " cut " + cut;
    }
    for (const std::string& name : plan.conflicts)
        text += "\nconflict " + name;
    for (const std::string& name : plan.namesakes)
        text += "\nnamesake " + name;
    return text + "\nstate:\n" + formatSyncState(plan.state);
}
