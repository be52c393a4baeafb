#pragma once

#include "hex/SynchronizedRazIo.h"
#include "image/ProgData.h"
#include "torvex/targets/ChipDef.h"
#include "torvex/targets/RazPackageDescription.h"

#include <rapidjson/document.h>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include <ostream>
#include <set>
#include <string>
#include <vector>

// The only payload cipher that F29x image encryption may use.
extern const std::string kC29EncryptionModule;

// A build recipe as createRecipe reads it: the package's "global", "editor" and "loaders" texts with the
// recipe-only members taken out of "global" and stored in fields.
struct RazBuilderRecipe
{
    std::string global;
    std::string editor;
    std::vector<std::string> loaders;
    std::vector<std::string> images;
    bool appendCrc = false;
    bool allowOtp = false;
    bool allowSeccfg = false;
    bool smartSector = false;
    std::string encSpec;
    SynchronizedRazIo::ProtectionSpec protection;
    std::string sigKey;
    std::string certSpec;
    std::string bannerHead;
    std::string debugOpts;
    bool printSeccfgInfo = false;
    bool printCertInfo = false;
    bool allowIrreversible = false;

    ~RazBuilderRecipe();
};

// Builds RAZ packages from a program image, a build recipe, a chip definition and a target name, and
// reads packages back as a program image or as a target configuration.
//
// Instance operations leave their failure text in mErrorString, the static readers in mStaticErrorString.
// One thread at a time; the static text is process-wide and must be read right after the failing call.
class RazBuilder
{
public:
    RazBuilder();
    virtual ~RazBuilder();

    // --- Loading the source image -------------------------------------------------------------------
    bool loadBinary(boost::filesystem::path path);
    bool loadHex(boost::filesystem::path path, bool littleEndian, int lauInBytes);
    // Takes the image of an existing package (notes and loader stages dropped, no processing pending).
    bool loadRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey);
    // The same from a package already read (readPackage).
    bool loadPackage(const ProgData& package);
    // A package already read from `path` with `passphrase`: a "raz" loader entry naming that file and that
    // passphrase, without a public key, takes its stage from it rather than reading the file again.
    void usePackage(const std::string& path, const std::string& passphrase, boost::shared_ptr<const ProgData> package);

    // --- Building -----------------------------------------------------------------------------------
    // `banner` enters as the caller's banner; when the image gets processed it becomes the processing
    // report. `signingKey` receives the recipe's "sigkey" for save.
    bool extend(const std::string& targetName, const std::string& recipeText, const std::string& chipText,
        std::string& banner, std::string& signingKey);
    bool save(boost::filesystem::path path, std::string passphrase, std::string signingKey);

    bool createRecipe(const std::string& text, RazBuilderRecipe& recipe);
    bool processBinary(boost::shared_ptr<ProgData>& image, std::ostream& banner, const RazBuilderRecipe& recipe);
    // F29x chips: the recipe's first loader text gets "certified_blocks", its global text "active_domains"
    // and "top_mode".
    bool processBinaryC29(boost::shared_ptr<ProgData>& image, std::ostream& banner, RazBuilderRecipe& recipe);
    bool createLoader(const std::string& imageText, const std::string& loaderText, bool printCertInfo,
        boost::shared_ptr<ProgData>& stage);
    static void addDoubleArrayValue(const SectorMask& mask, const std::string& name, rapidjson::Document& document);

    // --- Reading packages -----------------------------------------------------------------------------
    static bool getProgDataFromRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey,
        boost::shared_ptr<ProgData>& image);
    static bool getConfigFromRaz(boost::filesystem::path path, std::string passphrase, std::string publicKey,
        std::string& targetName, std::string& configuration, std::string& chipId, std::string& chipText,
        std::string& banner);
    // Reads a package once, for both of the above: `error` tells a wrong passphrase (IoWrongPassphrase) from
    // the other failures of the container.
    static bool readPackage(const boost::filesystem::path& path, const std::string& passphrase,
                            const std::string& publicKey, boost::shared_ptr<ProgData>& package,
                            SynchronizedRazIo::IoError_t& error);
    // What a package read from `path` says of its configuration.
    static bool describePackage(const boost::filesystem::path& path, const std::string& passphrase,
                                const std::string& publicKey, const ProgData& package,
                                RazPackageDescription& description);

    std::string mErrorString;
    boost::shared_ptr<ProgData> mImage;
    bool mImageNeedsProcessing = true;
    boost::shared_ptr<ProgData> mRazImage;
    boost::shared_ptr<ChipDef> mChipDef;
    SynchronizedRazIo::ProtectionSpec mProtectionSpec;

    static std::string mStaticErrorString;

private:
    static bool readProgData(const boost::filesystem::path& path, const std::string& passphrase,
                             const std::string& publicKey, boost::shared_ptr<ProgData>& image,
                             SynchronizedRazIo::IoError_t* error);
    static bool describe(const boost::filesystem::path& path, const std::string& passphrase,
                         const std::string& publicKey, const ProgData& image, RazPackageDescription& description);
    // The stage `index` of a package alone: its notes and the stages after it stay in the package.
    static boost::shared_ptr<ProgData> stageOf(const ProgData& package, uint64_t index);
    bool addSectorMasks(const RazBuilderRecipe& recipe, std::string& global);
    bool encryptImage(ProgData& image, const std::string& encSpec);
    bool checkSeccfgBlocks(const ProgData& image, const std::set<std::string>& present, const RazBuilderRecipe& recipe);
    bool recordC29Results(const std::set<std::string>& present, rapidjson::Document& certified,
        RazBuilderRecipe& recipe);

    // The package of usePackage.
    std::string mUsedPackagePath;
    std::string mUsedPackagePassphrase;
    boost::shared_ptr<const ProgData> mUsedPackage;
};
