// The system functions SystemVoiceController finds by name at run time, as
// plain C functions. Strings are NUL-terminated UTF-8; what a function hands
// over (a string, an array of strings) belongs to the caller, who frees
// every piece with free().
#pragma once

#include <cstdint>

#include "App/system/voice_catalog.h"

namespace quorrel::system_functions {

extern "C" {
// Whether the system's spoken alerts are on: non-zero for yes.
using TalkingAlertsEnabled = unsigned char();
// The system's alert phrases: an array ended by a null pointer, or null.
using SUCopyPhraseArrayFromDisk = char**();
// The voice identifier of a VoiceSpec, or null.
using CopyIdentifierStringForVoiceSpec = char*(const VoiceSpec* spec);
// Fills `spec` for a voice identifier; non-zero on success.
using MakeVoiceSpecForIdentifierString = int32_t(const char* identifier, VoiceSpec* spec);
// Posts a low-level notification; the result is a status.
using notify_post = uint32_t(const char* name);
// The accessibility settings object, or null.
using AXSettingsSharedInstance = void*();
// Sets the Spoken Content voice of a language on the settings object.
using AXSettingsSetSpeechVoiceIdentifierForLanguageSource = void(void* settings,
                                                                 const char* identifier,
                                                                 const char* language,
                                                                 long source);
}

}  // namespace quorrel::system_functions
