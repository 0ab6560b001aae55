// Runs argument strings as tasks of the encoder component, in the scratch
// folder, for the task fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TFixtureRecipe;

// Adds every argument string (a refused one is left out), runs the tasks
// one after another and waits for the final notice. A run still going after
// BudgetMs (a legitimately long job, say an endless input loop) is stopped;
// one that does not end then is a hang, reported by libFuzzer's -timeout.
// The tasks are cleared before the return.
void FuzzRunTasks(const std::vector<std::string>& Args, uint32_t BudgetMs);

// The bytes of Recipe as the fixture writer makes it.
std::string FuzzFixtureBytes(const TFixtureRecipe& Recipe);
