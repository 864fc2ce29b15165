/*
 * Times the contact list, its text conversions, saving and loading, and the planning of a sync
 * with Google Benchmark. Each function prepares its data before the timed loop, so only the loop's
 * body is measured. Benchmarks that alter a list copy a prepared one in each pass, and copyList
 * shows how much of their time that copy takes. The two file benchmarks work on the same file in
 * one temporary directory, and each begins it anew.
 */
#include "adresar.h"
#include "addressbookfile.h"
#include "tempdir.h"
#include "vcardsync.h"
#include "windows1250.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

// First names carry the numbers 1 to count, so no two records are equal.
TAdresar listOf(int count)
{
    TAdresar list;
    for (int i = 1; i <= count; ++i)
        (void)list.Pridat(utf8ToWindows1250("Jaroslava " + std::to_string(i)), utf8ToWindows1250("Dvořáková"),
                          "+420 602 111 22");
    return list;
}

// Copying the list is part of the operations below; this is its share.
void copyList(benchmark::State& state)
{
    const TAdresar full = listOf(10);
    for (auto _ : state) {
        TAdresar list = full;
        benchmark::DoNotOptimize(list);
    }
}

// Starts from nine in each pass; without the fresh copy only the first pass would add a tenth
// record.
void pridatTenth(benchmark::State& state)
{
    const TAdresar nine = listOf(9);
    for (auto _ : state) {
        TAdresar list = nine;
        // The literals are already in Windows-1250, which keeps conversion out of the measurement.
        benchmark::DoNotOptimize(list.Pridat("Jaroslava", "Dvo\xF8\xE1kov\xE1", "+420 602 111 22"));
    }
}

void odebratFirstOfTen(benchmark::State& state)
{
    const TAdresar full = listOf(10);
    for (auto _ : state) {
        // Without this copy the list would be empty after ten passes.
        TAdresar list = full;
        benchmark::DoNotOptimize(list.Odebrat(1));
    }
}

void vypisTen(benchmark::State& state)
{
    const TAdresar full = listOf(10);
    for (auto _ : state)
        benchmark::DoNotOptimize(full.Vypis());
}

void convertFieldsToRecord(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(utf8ToWindows1250("Jaroslava"));
        benchmark::DoNotOptimize(utf8ToWindows1250("Dvořáková"));
        benchmark::DoNotOptimize(utf8ToWindows1250("+420 602 111 22"));
    }
}

void convertListingForDisplay(benchmark::State& state)
{
    // The listing is made once, ahead of the loop, so a pass measures only the conversion of its
    // lines.
    const auto lines = listOf(10).Vypis();
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize(windows1250ToUtf8(line));
}

std::filesystem::path benchDirectory()
{
    // Being static, the directory is made on the first call and shared by later ones.
    static const std::filesystem::path dir = makeTemporaryDirectory("adresar-bench");
    return dir;
}

void ulozitTen(benchmark::State& state)
{
    const AddressBookFile file(benchDirectory() / dataFileName);
    TAdresar list;
    file.NovyAdresar(list);
    const TAdresar full = listOf(10);
    for (auto _ : state)
        file.Ulozit(full);
}

void nacistTen(benchmark::State& state)
{
    const AddressBookFile file(benchDirectory() / dataFileName);
    TAdresar list;
    file.NovyAdresar(list);
    // Puts ten records in the file, so that each pass loads a full book.
    file.Ulozit(listOf(10));
    for (auto _ : state)
        benchmark::DoNotOptimize(file.Nacist(list));
}

// The merge of a sync with nothing to do: ten records, each with its card,
// and two more cards that stay on the server.
void planSyncTenAndTwelve(benchmark::State& state)
{
    SyncInput input;
    input.list = listOf(10);
    TAdresar more = listOf(10);
    more.Vyprazdnit();
    (void)more.Pridat("Ota", "Dvo\xF8\xE1k", "11");
    (void)more.Pridat("Eva", "Mal\xE1", "12");
    // The cards the plan would write for the ten records become the folder's files, as if a sync
    // had already written them.
    for (const SyncAction& written : actionsOf(planSync(input), SyncAction::WriteCard))
        input.files.push_back({written.file, written.bytes});
    for (const SyncAction& written : actionsOf(planSync({std::nullopt, more, {}, {}, false}), SyncAction::WriteCard))
        input.files.push_back({written.file, written.bytes});
    // Taken once all twelve files are in place, so the state matches both the list and the folder,
    // and the timed plan finds nothing to do.
    input.state = planSync(input).state;
    for (auto _ : state)
        benchmark::DoNotOptimize(planSync(input));
}

} // namespace

BENCHMARK(copyList);
BENCHMARK(pridatTenth);
BENCHMARK(odebratFirstOfTen);
BENCHMARK(vypisTen);
BENCHMARK(convertFieldsToRecord);
BENCHMARK(convertListingForDisplay);
// File work also waits outside the processor, so these two are measured by wall-clock time instead
// of CPU time.
BENCHMARK(ulozitTen)->UseRealTime();
BENCHMARK(nacistTen)->UseRealTime();
BENCHMARK(planSyncTenAndTwelve);

BENCHMARK_MAIN();
