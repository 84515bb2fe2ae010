// service_exports.h - the configuration backup and restore, the spam index
// of one mailbox, the mailbox conversion, a component's statistics block
// and the date and time conversions of record buffers, behind the flat
// exports.
//
//   int32_t r = api::BackupConfigImpl("/srv/backup/cfg-\"yyyymmdd\".pkg");  // 0, -1, -5
//   int32_t s = api::SpamIndexNowImpl("john@example.com");                  // 0, -1, -5
//   double d; api::SetBufferDateImpl(&d, 8, 2008, 2, 29);                   // d == 39507
//
// Results as the flat interface gives them: -5 while the library is not
// initialised (except MailboxConvertMessages and the four buffer
// conversions, which work without a configuration), -3 for a buffer below
// 8 bytes, -1 for a failure. Paths are not cut (a cut path would name
// another file). Nothing throws.
//
// Thread safety: BackupConfig holds lkGeneral while it packs, RestoreConfig
// while it unpacks and reloads, SpamIndexNow from the account's look-up to
// the end of its indexing; the buffer conversions touch only the caller's
// memory.
#pragma once

#include <cstdint>

namespace api {

// 0 when every part of the backup was added, else -1.
int32_t BackupConfigImpl(const char* path);
// 0 when the package was unpacked completely, else -1 (the settings are
// reloaded and the components told in both cases).
int32_t RestoreConfigImpl(const char* path);
// With a null `email`: asks the SMTP component to index (request 1440),
// 0. Otherwise queues the messages of the account's inbox and spam folder
// whose verdict differs from their folder, then asks: 0; -1 (nothing sent)
// when the account is unknown, cannot be read, has spam indexing off or has
// no usable mailbox folder.
int32_t SpamIndexNowImpl(const char* email);
// Converts the mailbox's message files between the two storage forms;
// always 0 (false). `recursive` has no effect.
uint8_t MailboxConvertMessagesImpl(const char* mailbox_path, uint8_t from_imap, uint8_t recursive);

// One statistic of a component's 120-byte statistics block, written into
// `buffer` as the setting exports write numbers and dates: -5, -3 for a
// block below 120 bytes, -1 for an unknown id, else what the Put function
// answers.
int32_t GetStatisticsValueImpl(const void* block, int32_t block_length, int32_t id, void* buffer, int32_t length);

// The day number of a date or time of day as 8 bytes (0.0 for parts out of
// range; the low 16 bits of each part count). -3 for a length below 8 or a
// null buffer, nothing written; else 0.
int32_t SetBufferDateImpl(void* buffer, int32_t length, int32_t year, int32_t month, int32_t day);
int32_t SetBufferTimeImpl(void* buffer, int32_t length, int32_t hour, int32_t minute, int32_t second,
                          int32_t millisecond);
// The parts of the 8-byte day number in `buffer`; every non-null output is
// set to 0 first and stays 0 for a value that is no date. The time is
// rounded to whole milliseconds, carrying into seconds, minutes and hours
// (never hour 24: a value that rounds to the next midnight is 0:00:00.000
// of the next day). -3 for a length below 8 or a null buffer; else 0.
int32_t GetBufferDateImpl(const void* buffer, int32_t length, int32_t* year, int32_t* month, int32_t* day);
int32_t GetBufferTimeImpl(const void* buffer, int32_t length, int32_t* hour, int32_t* minute, int32_t* second,
                          int32_t* millisecond);

}  // namespace api
