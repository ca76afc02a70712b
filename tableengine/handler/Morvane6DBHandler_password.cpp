// Changing a table's password: records, memos, field descriptors and index files are
// re-enciphered in place, in exclusive use.
#include <cstring>
#include <vector>

#include "classlib/ScopeGuard.h"
#include "tableengine/Morvane6Constants.h"
#include "tableengine/Morvane6Encryption.h"
#include "tableengine/handler/Morvane6DBHandler.h"
#include "tableengine/index/Morvane6Index.h"

using namespace Morvane6Globals;

// For each memo field of the current record, reads the memo block that the field's number points
// to and writes it back through the memo object, which holds the old and new passwords. If the
// memo object puts the text at another block, the field is set to that block. Fields whose number
// is below 1 or above the int32 range are skipped. CURRECORD must already be deciphered when this
// is called.
void ZKO_dBHandler::ZKREWRITEMEMORECORD() {
  ZKobjMemo* memo = MEMOOBJECT.get();
  if (!memo) return;
  for (int32_t n = 1; n <= NUMFIELDS; ++n) {
    if (!memo_field(FIELDS[static_cast<size_t>(n - 1)])) continue;
    long double number = ZKNUMBERGETN(n);
    if (number < 1 || number > 2147483647.0L) continue;
    int32_t block = static_cast<int32_t>(number);
    int32_t size = memo->MOMEMOSIZE(block) + 16;
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    int32_t cb = size;
    memo->MOMEMOREAD(buffer.data(), block, cb);
    // The memo class decides where the re-enciphered text goes; the record follows.
    int32_t written = block;
    memo->MOMEMOWRITE(buffer.data(), written, cb);
    if (written != block) ZKNUMBERPUTN(n, written);
  }
}

// Needs exclusive use. Returns at once when nothing changes: the same password on an enciphered
// table, or an empty one on a plain table. Each record is read raw at HEADLEN + (n-1)*RECLEN; with
// HEADLEN 100 and RECLEN 50, record 3 sits at 200. It is deciphered with the old password, its
// memos are rewritten, and it is enciphered with the new one, or copied plain if the new one is
// empty.
void ZKO_dBHandler::ZKSETPASSWORD(std::string_view APASSWORD) {
  if (DFFILESHRD)
    throw EMorvaneError(Morvane6Constants::ZKERRNOFULLACCESS, "SetPassword", DFFILENAME);
  const std::string password(APASSWORD);
  if (ZKVISENCRYPTED && password == ZKVPASSWORDIN) return;
  if (!ZKVISENCRYPTED && password.empty()) return;

  // DSTATE is put back on every exit, exceptions included.
  ScopeGuard::restore_value state_back(DSTATE, dbCopy);
  // For a plain table the old password is forced empty, so the loop deciphers nothing.
  if (!ZKVISENCRYPTED) ZKVPASSWORDIN.clear();
  const std::string old_password = ZKVPASSWORDIN;
  ZKVPASSWORDOUT = password;
  ZKVISENCRYPTED = true;
  if (WITHMEMO) {
    if (!MEMOOBJECT) MEMOOBJECT.reset(ZKMEMOOBJECT());
    MEMOOBJECT->ISENCRYPTED = true;
    MEMOOBJECT->PASSWORDIN = old_password;
    MEMOOBJECT->PASSWORDOUT = password;
  }

  const int32_t noted_record = RECNUMBER;
  ZKobjIndexTag* const noted_tag = INDEXMASTER;
  const bool noted_cache = CACHEREAD;
  // The master tag is detached for the pass. The guard below reattaches it and restores the cache
  // setting before the index files are re-enciphered.
  INDEXMASTER = nullptr;
  ZKSETDBFCACHE(true);
  {
    ScopeGuard::on_exit order_back([this, noted_tag, noted_cache] {
      ZKSETDBFCACHE(noted_cache);
      INDEXMASTER = noted_tag;
    });

    std::vector<uint8_t> image(static_cast<size_t>(RECLEN));
    for (int32_t n = 1; n <= NUMRECS; ++n) {
      const int64_t at = static_cast<int64_t>(HEADLEN) + static_cast<int64_t>(n - 1) * RECLEN;
      if (ZKREAD(at, CURRECORD, static_cast<uint32_t>(RECLEN)) < RECLEN)
        throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
      if (!old_password.empty()) cipher(CURRECORD, CURRECORD, old_password, false);
      RECNUMBER = n;
      // The memo rewrite must sit between deciphering and enciphering, so that a moved block
      // number is enciphered along with the record.
      if (MEMOOBJECT) ZKREWRITEMEMORECORD();
      if (!password.empty())
        cipher(CURRECORD, image.data(), password, true);
      else
        std::memcpy(image.data(), CURRECORD, static_cast<size_t>(RECLEN));
      ZKWRITE(at, image.data(), static_cast<uint32_t>(RECLEN));
    }

    // The descriptors as stored (their mark stays plain), deciphered and enciphered
    // again: the in-memory descriptors carry offsets the field layer computed.
    const int32_t area = enciphered_descriptor_bytes();
    if (area > 0) {
      std::vector<uint8_t> descriptors(static_cast<size_t>(area));
      // ZKO_DiskFile's own read and write are called, so these bytes go straight to the file.
      if (ZKO_DiskFile::ZKREAD(32, descriptors.data(), static_cast<uint32_t>(area)) < area)
        throw EMorvaneError(Morvane6Constants::ZKERRREADFAILED, DFFILENAME);
      if (!old_password.empty())
        Morvane6Encryption::ENCRYPTION(old_password, descriptors.data(), descriptors.data(), 0,
                                       area);
      if (!password.empty())
        Morvane6Encryption::ENCRYPTION(password, descriptors.data(), descriptors.data(), 1, area);
      ZKO_DiskFile::ZKWRITE(32, descriptors.data(), static_cast<uint32_t>(area));
    }
  }
  for (auto& file : open_slots())
    if (file) file->IXENCRYPT();

  // From here on, the new password deciphers as well as enciphers, for both the table and its
  // memo.
  ZKVPASSWORDIN = password;
  ZKVISENCRYPTED = !password.empty();
  if (MEMOOBJECT) {
    MEMOOBJECT->ISENCRYPTED = ZKVISENCRYPTED;
    MEMOOBJECT->PASSWORDIN = password;
    MEMOOBJECT->PASSWORDOUT = password;
  }
  DSTATUS = Updated;
  ZKHDRWRITE(true);
  // The loop left CURRECORD holding the last record, so the record that was current is reloaded.
  ZKGETREC(noted_record);
}
