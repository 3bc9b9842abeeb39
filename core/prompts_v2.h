// The system prompts of the AI steps, version 2: the seven pipeline steps and
// the drafting of an answer to a recruiter (draft_reply).
//
// Each prompt gives the model its role, its rules and the exact JSON shape of
// its answer; the rest of the program reads some of those keys, so the output
// formats are part of the contract with the model.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarvelo::prompts_v2 {

extern const char* const P1_FLASH_SCREEN_V2;
extern const char* const P2_JD_PARSE_V2;
extern const char* const P3_SEMANTIC_BRIDGE_V2;
extern const char* const P4_GENERATE_OPENER_V2;
extern const char* const P5_HARNESS_CHECK_V2;
extern const char* const P6_CHECK_REPLY_V2;
extern const char* const P7_GENERATE_RESUME_V2;
// An answer to a recruiter's newest message, or a follow-up of a greeting
// that got none, in the user's voice: {"text": "..."}.
extern const char* const DRAFT_REPLY_V2;

// Step name -> prompt text: the seven steps and draft_reply.
extern const std::map<std::string, std::string> PROMPTS_V2;

// The prompt of a step, or nothing for a name that has none.
std::optional<std::string> prompt_for(const std::string& step);

}  // namespace tarvelo::prompts_v2
