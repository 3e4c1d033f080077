/*
 * Decides whether a signed bundle on disk is intact and who signed it, answering with a status and
 * a one-line reason. checkValidity hands the bundle to checkBundle, which reads the two signature
 * files, verifies the signer, and only then decodes the seal and holds the disk against it: names,
 * types and modes first, file contents next, then nested bundles by recursion, and the requirement
 * last. The first failing step ends the check, so the order of steps also fixes which status a
 * caller sees. copySigningInformation and checkDetachedSignature share the signer verification but
 * compare no tree.
 */
#include <openssl/objects.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSignatureVerifier.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/DetachedSignature.hpp"

// --- Security-critical: the validity of a signed bundle. Every path that is not positively
// proven valid ends in a non-zero status. ---

namespace Platform::CodeSigning {
namespace {

// The union is 1 | 8 | 16 = 25. checkValidity refuses any bit outside it, so 2 fails while 0 and
// 25 pass; a new flag must be added here before it can be used.
constexpr std::uint32_t knownFlags = checkAllArchitectures | checkNestedCode | strictValidate;
// Bundles nested deeper than this are refused rather than checked without end.
constexpr int maximumNesting = 16;
// The owner's write permission reflects where a bundle is stored (a read-only volume clears it,
// the copy tool gives it back), not what it is; comparing modes without it keeps a read-only copy
// of a bundle valid. Every other bit is sealed; group and other write bits are refused outright
// by strict validity.
constexpr std::uint32_t ownerWriteBit = 0200;

// A default-constructed Check is a success with an empty detail, which is why the checks below end
// in `return {}`.
struct Check {
  Status status = success;
  std::string detail;
};

Check fail(Status status, std::string detail) {
  return {status, std::move(detail)};
}

// The two signature files, or why they cannot be had.
struct SignatureFiles {
  // The two strings may be used only while this is a success; if the second read fails,
  // `resources` can already be filled.
  Check check;
  std::string resources, signature;
};

// Either file missing counts as "not signed". Other read errors become signatureFailed, so a
// signature that exists but cannot be read is not reported as absent. The std::system_error
// handler must come first because that type derives from std::exception.
SignatureFiles readSignatureFiles(const std::filesystem::path& bundle) {
  SignatureFiles files;
  try {
    files.resources = readBundleFile(bundle, codeResourcesPath);
    files.signature = readBundleFile(bundle, codeSignaturePath);
  } catch (const std::system_error& error) {
    files.check = error.code() == std::errc::no_such_file_or_directory
                      ? fail(unsignedCode, "the bundle is not signed")
                      : fail(signatureFailed, error.what());
  } catch (const std::exception& error) {
    files.check = fail(signatureFailed, error.what());
  }
  return files;
}

// Compares modes with the owner's write bit cleared on both sides: 0644 and 0444 both become 0444
// and match, while 0755 and 0644 become 0555 and 0444 and do not.
bool modesMatch(std::uint32_t sealed, std::uint32_t actual) {
  return (sealed & ~ownerWriteBit) == (actual & ~ownerWriteBit);
}

const char* describe(BundleEntry::Type type) {
  switch (type) {
    case BundleEntry::Type::file:
      return "a file";
    case BundleEntry::Type::symlink:
      return "a link";
    case BundleEntry::Type::folder:
      return "a folder";
    case BundleEntry::Type::nestedBundle:
      return "a bundle";
    case BundleEntry::Type::unsupported:
      break;
  }
  return "an unsupported entry";
}

// The sealed file or link against the tree's entry, by everything but the file's contents.
Check compareSealedFile(const std::string& path, const SealedItem& sealed,
                        const BundleEntry* actual) {
  // A null entry comes from checkBundle's find(), for a path that is not on disk or that belongs
  // to the signature itself.
  if (!actual) {
    return fail(resourcesNotFound, path + ": a sealed resource is missing");
  }
  bool link = sealed.type == SealedItem::Type::symlink;
  // The type is settled first because the target has meaning only for a link and the mode is
  // compared only for a file.
  if (actual->type != (link ? BundleEntry::Type::symlink : BundleEntry::Type::file)) {
    return fail(badResource, path + ": sealed as " + (link ? "a link" : "a file") + ", found " +
                                 describe(actual->type));
  }
  if (link && actual->target != sealed.target) {
    return fail(badResource, path + ": the link's target was changed");
  }
  if (!link && !modesMatch(sealed.mode, actual->mode)) {
    return fail(badResource, path + ": a sealed resource's permissions were changed");
  }
  return {};
}

// The sealed file's contents, read through real directories of the bundle.
Check compareSealedContents(const std::filesystem::path& bundle, const std::string& path,
                            const SealedItem& sealed) {
  BundleEntry actual;
  try {
    actual = hashBundleFile(bundle, path);
  } catch (const std::system_error& error) {
    // The tree scan saw this file earlier, but it can vanish before it is hashed; that still has
    // to read as missing rather than modified.
    if (error.code() == std::errc::no_such_file_or_directory) {
      return fail(resourcesNotFound, path + ": a sealed resource is missing");
    }
    return fail(badResource, path + ": " + error.what());
  } catch (const std::exception& error) {
    return fail(badResource, path + ": " + error.what());
  }
  if (actual.sha256 != sealed.sha256) {
    return fail(badResource, path + ": a sealed resource was modified");
  }
  // This mode comes from hashBundleFile, not from the earlier scan, so a change made between the
  // two steps is noticed.
  if (!modesMatch(sealed.mode, actual.mode)) {
    return fail(badResource, path + ": a sealed resource's permissions were changed");
  }
  return {};
}

// Every sealed file's contents, hashed on several cores at once: the bytes of a large
// application are most of the check's work. The failure reported is the first in seal order,
// as when the files are hashed one after the other.
Check compareAllSealedContents(const std::filesystem::path& bundle, const BundleSeal& seal) {
  // These pointers lead into `seal.files`, so the seal must stay alive and unchanged until the
  // threads are joined. Links are left out: compareSealedFile has already compared their targets.
  std::vector<std::pair<const std::string*, const SealedItem*>> files;
  for (const auto& [path, sealed] : seal.files) {
    if (sealed.type == SealedItem::Type::file) {
      files.emplace_back(&path, &sealed);
    }
  }
  // One slot per file, sized before the threads start. Each thread writes only the slots whose
  // index it drew, so no lock is needed.
  std::vector<Check> results(files.size());
  std::atomic<std::size_t> next{0};
  // Starts at files.size(), one past the last index, which stands for "no failure yet".
  std::atomic<std::size_t> firstFailure{files.size()};
  // An exception leaving a thread's function would end the process, so whatever a comparison
  // throws is stored as a failed result instead.
  auto work = [&]() noexcept {
    // fetch_add returns the value before the addition, so each index goes to exactly one thread
    // and indexes are drawn in ascending order.
    for (std::size_t index; (index = next.fetch_add(1)) < files.size();) {
      // Files are handed out in order: past a failure, nothing can change the outcome.
      if (index > firstFailure.load()) {
        // With the lowest failure at 5, a thread that draws 9 stops here, while one still hashing
        // file 3 finishes and may lower the mark to 3.
        return;
      }
      try {
        results[index] = compareSealedContents(bundle, *files[index].first, *files[index].second);
      } catch (...) {
        results[index] = {badResource, *files[index].first + ": cannot be checked"};
      }
      if (results[index].status != success) {
        // Lowers the mark to the smallest failing index. When the exchange fails, `known` is
        // reloaded, so the loop ends once this index is stored or another thread has stored a
        // lower one.
        std::size_t known = firstFailure.load();
        while (index < known && !firstFailure.compare_exchange_weak(known, index)) {
        }
      }
    }
  };
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the
  // subtraction below from wrapping around.
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  // The calling thread works too, hence the minus one. With 8 cores and 10 files this is min(8, 8,
  // 10 / 4 + 1 = 3) - 1 = 2 helpers; with three files or fewer it is 0.
  const std::size_t helpers = std::min({cores, std::size_t{8}, files.size() / 4 + 1}) - 1;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers, the same result
    }
  }
  // Running the same loop here completes the work even when no helper could be started.
  work();
  // The threads use this function's locals by reference, so they must be joined before the results
  // are read or the function returns.
  for (auto& thread : threads) {
    thread.join();
  }
  // Slots skipped by an early stop still say success, but they lie behind a recorded failure.
  // Lower indexes were drawn earlier and are finished by now, so the first failure met here is the
  // lowest one.
  for (const auto& result : results) {
    if (result.status != success) {
      return result;
    }
  }
  return {};
}

Check compareSealedFolder(const std::string& path, std::uint32_t mode, const BundleEntry* actual) {
  if (!actual) {
    return fail(resourcesNotFound, path + ": a sealed folder is missing");
  }
  // A nested bundle is accepted as well, because its directory is sealed twice: as a folder for
  // its mode and as a nested bundle for its signature.
  if (actual->type != BundleEntry::Type::folder &&
      actual->type != BundleEntry::Type::nestedBundle) {
    return fail(badResource,
                path + ": sealed as a folder, found " + std::string(describe(actual->type)));
  }
  if (!modesMatch(mode, actual->mode)) {
    return fail(badResource, path + ": a sealed folder's permissions were changed");
  }
  return {};
}

// Any failure to get the nested hash counts as unsigned. This verifies no signature; strict
// validation uses it only to choose which status to report for a bundle the seal does not cover.
bool isSigned(const std::filesystem::path& bundle) {
  try {
    nestedSealHash(bundle);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Ties a nested bundle to its parent by comparing one hash. The nested signature and contents are
// not verified here; checkNestedBundle does that when the nested flag is set.
Check checkNestedSeal(const std::filesystem::path& bundle, const std::string& path,
                      const NestedSeal& sealed, const BundleEntry* actual) {
  if (!actual) {
    return fail(resourcesNotFound, path + ": a sealed nested bundle is missing");
  }
  if (actual->type != BundleEntry::Type::nestedBundle) {
    return fail(badResource,
                path + ": sealed as a bundle, found " + std::string(describe(actual->type)));
  }
  std::string hash;
  try {
    hash = nestedSealHash(bundle / path);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) {
      return fail(unsignedNestedCode, path + ": the nested bundle is not signed");
    }
    return fail(badNestedCode, path + ": " + error.what());
  } catch (const std::exception& error) {
    return fail(badNestedCode, path + ": " + error.what());
  }
  if (hash != sealed.sealHash) {
    return fail(badNestedCode, path + ": the nested bundle's signature was changed");
  }
  return {};
}

// All clauses must hold, so the first one that does not ends the loop, and a requirement without
// clauses is satisfied. `unmet` is written only when the answer is false.
bool satisfies(const Requirement& requirement, const std::string& identifier,
               const VerifiedSigner& signer, std::string& unmet) {
  for (const auto& clause : requirement.clauses()) {
    switch (clause.kind) {
      case Requirement::Kind::anchorAppleGeneric:
        if (!signer.anchored) {
          unmet = "the signature does not chain to a trusted anchor";
          return false;
        }
        break;
      case Requirement::Kind::identifier:
        if (identifier != clause.value) {
          unmet = "the signing identifier is \"" + identifier + "\", not \"" + clause.value + "\"";
          return false;
        }
        break;
      case Requirement::Kind::leafSubjectOU: {
        // A leaf naming several units belongs to no single one: the clause would otherwise hold
        // for any team that a certificate authority let a publisher add.
        auto units = Crypto::subjectEntries(signer.leaf.get(), NID_organizationalUnitName);
        if (units.size() > 1) {
          unmet = "the signer's certificate names more than one organizational unit";
          return false;
        }
        // The empty test must come first, since front() on an empty vector is undefined. A leaf
        // without a unit therefore fails the clause.
        if (units.empty() || units.front() != clause.value) {
          unmet = "the signer's organizational unit is not \"" + clause.value + "\"";
          return false;
        }
        break;
      }
    }
  }
  return true;
}

// Declared ahead because checkBundle and checkNestedBundle call each other. The default argument
// stands only here; C++ does not allow it to be repeated on the definition.
Check checkBundle(const std::filesystem::path& bundle, std::uint32_t flags,
                  const std::optional<Requirement>& requirement, const System& system, int nesting,
                  std::string* identifierOut = nullptr);

// Runs the full check on a nested bundle with the parent's flags but without the requirement,
// which applies to the outermost bundle only. `sealed` is null when the parent's seal has no entry
// for the bundle; then only the identifier comparison is skipped.
Check checkNestedBundle(const std::filesystem::path& bundle, const std::string& path,
                        const NestedSeal* sealed, std::uint32_t flags, const System& system,
                        int nesting) {
  std::string identifier;
  Check nested = checkBundle(bundle / path, flags, std::nullopt, system, nesting + 1, &identifier);
  // Only a directly nested bundle without a signature keeps the "unsigned" meaning. One a level
  // deeper gives unsignedNestedCode to its own parent, and the level above turns that into
  // badNestedCode, with each level putting its path before the detail.
  if (nested.status == unsignedCode) {
    return fail(unsignedNestedCode, path + ": the nested bundle is not signed");
  }
  if (nested.status != success) {
    return fail(badNestedCode, path + ": " + nested.detail);
  }
  if (sealed && sealed->identifier != identifier) {
    return fail(badNestedCode, path + ": the nested bundle's identifier was changed");
  }
  return {};
}

Check checkBundle(const std::filesystem::path& bundle, std::uint32_t flags,
                  const std::optional<Requirement>& requirement, const System& system, int nesting,
                  std::string* identifierOut) {
  // The outermost bundle is level 0, so levels up to 16 are checked and level 17 is refused.
  if (nesting > maximumNesting) {
    return fail(badNestedCode, "bundles are nested too deeply");
  }
  SignatureFiles files = readSignatureFiles(bundle);
  if (files.check.status != success) {
    return files.check;
  }
  VerifiedSigner signer;
  try {
    // The signature is verified before the seal is decoded, so everything compared below comes
    // from bytes the signer vouched for.
    signer = verifySigner(files.resources, files.signature, system.codeSigningAnchors);
  } catch (const std::exception& error) {
    return fail(signatureFailed, error.what());
  }
  if (signer.status != success) {
    return fail(signer.status, signer.detail);
  }
  BundleSeal seal;
  try {
    seal = BundleSeal::decode(files.resources);
  } catch (const std::exception& error) {
    return fail(badDictionaryFormat, error.what());
  }
  // Set before the tree is compared, so the caller may rely on it only when the returned status is
  // success, as checkNestedBundle does.
  if (identifierOut) {
    *identifierOut = seal.identifier;
  }

  // The tree's names, types and modes first: what is missing, added or changed in any of them
  // is refused before any file is read.
  BundleTree tree;
  try {
    tree = scanBundle(bundle);
  } catch (const std::exception& error) {
    return fail(badResource, error.what());
  }
  const std::vector<BundleEntry>& entries = tree.entries;
  // The map points into `tree.entries`, so that vector must not be changed while the map or find()
  // is in use.
  std::map<std::string, const BundleEntry*> onDisk;
  for (const auto& entry : entries) {
    onDisk.emplace(entry.path, &entry);
  }
  // Entries flagged `signature` are hidden, so a seal that lists one of them fails as missing.
  auto find = [&](const std::string& path) -> const BundleEntry* {
    auto found = onDisk.find(path);
    return found == onDisk.end() || found->second->signature ? nullptr : found->second;
  };

  // These three loops go from the seal to the disk and run whatever the flags are. They find what
  // is missing or altered; an entry that was added shows up only in the strict block, which goes
  // from the disk to the seal.
  for (const auto& [path, sealed] : seal.files) {
    if (Check check = compareSealedFile(path, sealed, find(path)); check.status != success) {
      return check;
    }
  }
  for (const auto& [path, mode] : seal.folders) {
    if (Check check = compareSealedFolder(path, mode, find(path)); check.status != success) {
      return check;
    }
  }
  for (const auto& [path, sealed] : seal.nested) {
    if (Check check = checkNestedSeal(bundle, path, sealed, find(path)); check.status != success) {
      return check;
    }
  }
  bool strict = (flags & strictValidate) != 0;
  if (strict) {
    for (const auto& entry : entries) {
      // Applies to sealed links too: being covered by the seal does not excuse a target outside
      // the bundle.
      if (entry.type == BundleEntry::Type::symlink && entry.leavesBundle) {
        return fail(invalidSymlink, entry.path + ": a link leaves the bundle");
      }
    }
    // A nested bundle needs both of its seals. The default case covers files, links and
    // unsupported entries; an unsupported entry at a sealed file's path has already failed on its
    // type.
    auto isSealed = [&](const BundleEntry& entry) {
      switch (entry.type) {
        case BundleEntry::Type::nestedBundle:
          return seal.nested.count(entry.path) != 0 && seal.folders.count(entry.path) != 0;
        case BundleEntry::Type::folder:
          return seal.folders.count(entry.path) != 0;
        default:
          return seal.files.count(entry.path) != 0;
      }
    };
    // An unsigned bundle added is named as such, before the folders that hold it.
    for (const auto& entry : entries) {
      // An unsealed bundle that does carry a signature passes this loop and is reported by the
      // next one as resourcesNotSealed.
      if (entry.type == BundleEntry::Type::nestedBundle && !isSealed(entry) &&
          !isSigned(bundle / entry.path)) {
        return fail(unsignedNestedCode, entry.path + ": the nested bundle is not signed");
      }
    }
    for (const auto& entry : entries) {
      if (entry.signature || isSealed(entry)) {
        continue;
      }
      return fail(resourcesNotSealed, entry.path + ": " +
                                          (entry.type == BundleEntry::Type::unsupported
                                               ? entry.reason + " cannot be sealed"
                                               : std::string("not sealed")));
    }
    if (auto problem = protectionProblem(tree)) {
      return fail(badResource, *problem);
    }
  }
  // Only now the contents, of sealed files alone.
  if (Check check = compareAllSealedContents(bundle, seal); check.status != success) {
    return check;
  }
  // Walks the bundles found on disk, since a sealed one that is missing has already failed. The
  // null seal can occur only without the strict flag, because strict validation has refused
  // unsealed bundles by now.
  if (flags & checkNestedCode) {
    for (const auto& entry : entries) {
      if (entry.type != BundleEntry::Type::nestedBundle) {
        continue;
      }
      auto sealed = seal.nested.find(entry.path);
      Check check = checkNestedBundle(bundle, entry.path,
                                      sealed == seal.nested.end() ? nullptr : &sealed->second,
                                      flags, system, nesting);
      if (check.status != success) {
        return check;
      }
    }
  }
  // Whole-file seals cover every architecture of a universal executable, so the
  // all-architectures flag needs no check of its own.

  if (requirement) {
    // Judged last, so requirementFailed tells the caller that the requested signature and seal
    // checks passed. An exception while reading the certificate's subject counts as unmet.
    std::string unmet;
    try {
      if (!satisfies(*requirement, seal.identifier, signer, unmet)) {
        return fail(requirementFailed, unmet);
      }
    } catch (const std::exception& error) {
      return fail(requirementFailed, error.what());
    }
  }
  return {};
}

}  // namespace

// lstat does not follow links, so a link to a bundle, or a `Contents` that is a link, gives
// badBundleFormat. An empty path or any lstat failure gives staticCodeNotFound.
Result<StaticCode> createStaticCode(const std::filesystem::path& path) {
  struct stat status {};
  if (path.empty() || ::lstat(path.c_str(), &status) != 0) {
    return {staticCodeNotFound, std::nullopt};
  }
  struct stat contents {};
  if (!S_ISDIR(status.st_mode) || ::lstat((path / "Contents").c_str(), &contents) != 0 ||
      !S_ISDIR(contents.st_mode)) {
    return {badBundleFormat, std::nullopt};
  }
  return {success, StaticCode(path)};
}

// Flags are tested before the disk is touched, and the directory is examined again because it may
// have changed since the StaticCode was created. The outer handler turns exceptions that
// checkBundle does not catch itself into a failure status.
Status checkValidity(const StaticCode& code, std::uint32_t flags,
                     const std::optional<Requirement>& requirement, const System& system,
                     std::string* detail) {
  Check check;
  if (flags & ~knownFlags) {
    check = fail(invalidFlags, "unsupported validation flags");
  } else if (createStaticCode(code.path()).status != success) {
    check = fail(staticCodeNotFound, "the bundle is no longer there");
  } else {
    try {
      check = checkBundle(code.path(), flags, requirement, system, 0);
    } catch (const std::exception& error) {
      check = fail(signatureFailed, error.what());
    }
  }
  // Written on success as well, so text left from an earlier call is cleared.
  if (detail) {
    *detail = check.detail;
  }
  return check.status;
}

Result<SigningInformation> copySigningInformation(const StaticCode& code, const System& system) {
  try {
    SignatureFiles files = readSignatureFiles(code.path());
    if (files.check.status != success) {
      return {files.check.status, std::nullopt};
    }
    VerifiedSigner signer =
        verifySigner(files.resources, files.signature, system.codeSigningAnchors);
    if (signer.status != success) {
      return {signer.status, std::nullopt};
    }
    SigningInformation information;
    information.identifier = BundleSeal::decode(files.resources).identifier;
    auto names = Crypto::subjectEntries(signer.leaf.get(), NID_commonName);
    // Only the first common name is reported, and an absent one becomes an empty string. The
    // organizational units are all kept, although satisfies refuses a leaf that names more than
    // one.
    information.leafCommonName = names.empty() ? std::string() : names.front();
    information.leafOrganizationalUnits =
        Crypto::subjectEntries(signer.leaf.get(), NID_organizationalUnitName);
    // Can be false in a successful result: a valid chain may end at a self-signed root that is not
    // among the system's anchors.
    information.anchored = signer.anchored;
    return {success, std::move(information)};
  } catch (const CodeSigningError&) {
    return {badDictionaryFormat, std::nullopt};
  } catch (const std::exception&) {
    return {signatureFailed, std::nullopt};
  }
}

// Uses the signer verification of a bundle on bytes held in memory, so there is no seal and no
// identifier to compare.
Status checkDetachedSignature(std::string_view content, std::string_view signature,
                              const Requirement& requirement, const System& system,
                              std::string* detail) {
  Check check;
  try {
    VerifiedSigner signer = verifySigner(content, signature, system.codeSigningAnchors);
    std::string unmet;
    if (signer.status != success) {
      // Identifier clauses are refused before satisfies runs, since it would otherwise compare
      // them with the blank identifier passed below. This failure is therefore the one reported
      // even if another clause would fail too.
      check = fail(signer.status, signer.detail);
    } else if (std::any_of(requirement.clauses().begin(), requirement.clauses().end(),
                           [](const Requirement::Clause& clause) {
                             return clause.kind == Requirement::Kind::identifier;
                           })) {
      check = fail(requirementFailed, "a detached signature has no signing identifier");
    } else if (!satisfies(requirement, std::string(), signer, unmet)) {
      check = fail(requirementFailed, unmet);
    }
  } catch (const std::exception& error) {
    check = fail(signatureFailed, error.what());
  }
  if (detail) {
    *detail = check.detail;
  }
  return check.status;
}

}  // namespace Platform::CodeSigning

// --- End of security-critical section. ---
