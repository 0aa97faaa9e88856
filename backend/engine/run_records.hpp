#pragma once

// Every record of a deliberation run, for code that works with whole runs.

#include "engine/candidate_answer.hpp"
#include "engine/context_snapshot.hpp"
#include "engine/discussion.hpp"
#include "engine/final_decision.hpp"
#include "engine/provider_attempt.hpp"
#include "engine/question_analysis.hpp"
#include "engine/review_records.hpp"
#include "engine/run_create.hpp"
#include "engine/run_event.hpp"
#include "engine/run_limits.hpp"
#include "engine/run_record.hpp"
#include "engine/run_values.hpp"
#include "engine/usage.hpp"
#include "providers/assignment_records.hpp"
