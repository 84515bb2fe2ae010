/*
 * Computes, reads and checks the 64-bit one-time passwords of RFC 2289 with MD5.
 * VerifyOneTimePassword parses the response into eight bytes, computes the expected eight from
 * secret, seed and count, and compares the two. A response is either 16 hex digits or dictionary
 * words; OneTimePasswordWords goes the other way, from bytes to six words. Both word directions
 * rest on one constant table, whose order is proved at compile time because the lookup is a binary
 * search. Calls share no mutable state.
 */
#include "store/logins/otp.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/numbers.h"

namespace store {
namespace {

// The standard dictionary of RFC 2289 (Appendix D): word i stands for the
// 11-bit index i. The 571 words of one to three letters come first, then
// the 1477 words of four letters, each part in alphabetical order; the
// lookup below relies on that order.
// clang-format off
constexpr std::string_view kWords[] = {
    "A", "ABE", "ACE", "ACT", "AD", "ADA", "ADD", "AGO", "AID", "AIM", "AIR", "ALL", "ALP", "AM", "AMY", "AN", "ANA",
    "AND", "ANN", "ANT", "ANY", "APE", "APS", "APT", "ARC", "ARE", "ARK", "ARM", "ART", "AS", "ASH", "ASK", "AT",
    "ATE", "AUG", "AUK", "AVE", "AWE", "AWK", "AWL", "AWN", "AX", "AYE", "BAD", "BAG", "BAH", "BAM", "BAN", "BAR",
    "BAT", "BAY", "BE", "BED", "BEE", "BEG", "BEN", "BET", "BEY", "BIB", "BID", "BIG", "BIN", "BIT", "BOB", "BOG",
    "BON", "BOO", "BOP", "BOW", "BOY", "BUB", "BUD", "BUG", "BUM", "BUN", "BUS", "BUT", "BUY", "BY", "BYE", "CAB",
    "CAL", "CAM", "CAN", "CAP", "CAR", "CAT", "CAW", "COD", "COG", "COL", "CON", "COO", "COP", "COT", "COW", "COY",
    "CRY", "CUB", "CUE", "CUP", "CUR", "CUT", "DAB", "DAD", "DAM", "DAN", "DAR", "DAY", "DEE", "DEL", "DEN", "DES",
    "DEW", "DID", "DIE", "DIG", "DIN", "DIP", "DO", "DOE", "DOG", "DON", "DOT", "DOW", "DRY", "DUB", "DUD", "DUE",
    "DUG", "DUN", "EAR", "EAT", "ED", "EEL", "EGG", "EGO", "ELI", "ELK", "ELM", "ELY", "EM", "END", "EST", "ETC",
    "EVA", "EVE", "EWE", "EYE", "FAD", "FAN", "FAR", "FAT", "FAY", "FED", "FEE", "FEW", "FIB", "FIG", "FIN", "FIR",
    "FIT", "FLO", "FLY", "FOE", "FOG", "FOR", "FRY", "FUM", "FUN", "FUR", "GAB", "GAD", "GAG", "GAL", "GAM", "GAP",
    "GAS", "GAY", "GEE", "GEL", "GEM", "GET", "GIG", "GIL", "GIN", "GO", "GOT", "GUM", "GUN", "GUS", "GUT", "GUY",
    "GYM", "GYP", "HA", "HAD", "HAL", "HAM", "HAN", "HAP", "HAS", "HAT", "HAW", "HAY", "HE", "HEM", "HEN", "HER",
    "HEW", "HEY", "HI", "HID", "HIM", "HIP", "HIS", "HIT", "HO", "HOB", "HOC", "HOE", "HOG", "HOP", "HOT", "HOW",
    "HUB", "HUE", "HUG", "HUH", "HUM", "HUT", "I", "ICY", "IDA", "IF", "IKE", "ILL", "INK", "INN", "IO", "ION", "IQ",
    "IRA", "IRE", "IRK", "IS", "IT", "ITS", "IVY", "JAB", "JAG", "JAM", "JAN", "JAR", "JAW", "JAY", "JET", "JIG",
    "JIM", "JO", "JOB", "JOE", "JOG", "JOT", "JOY", "JUG", "JUT", "KAY", "KEG", "KEN", "KEY", "KID", "KIM", "KIN",
    "KIT", "LA", "LAB", "LAC", "LAD", "LAG", "LAM", "LAP", "LAW", "LAY", "LEA", "LED", "LEE", "LEG", "LEN", "LEO",
    "LET", "LEW", "LID", "LIE", "LIN", "LIP", "LIT", "LO", "LOB", "LOG", "LOP", "LOS", "LOT", "LOU", "LOW", "LOY",
    "LUG", "LYE", "MA", "MAC", "MAD", "MAE", "MAN", "MAO", "MAP", "MAT", "MAW", "MAY", "ME", "MEG", "MEL", "MEN",
    "MET", "MEW", "MID", "MIN", "MIT", "MOB", "MOD", "MOE", "MOO", "MOP", "MOS", "MOT", "MOW", "MUD", "MUG", "MUM",
    "MY", "NAB", "NAG", "NAN", "NAP", "NAT", "NAY", "NE", "NED", "NEE", "NET", "NEW", "NIB", "NIL", "NIP", "NIT",
    "NO", "NOB", "NOD", "NON", "NOR", "NOT", "NOV", "NOW", "NU", "NUN", "NUT", "O", "OAF", "OAK", "OAR", "OAT", "ODD",
    "ODE", "OF", "OFF", "OFT", "OH", "OIL", "OK", "OLD", "ON", "ONE", "OR", "ORB", "ORE", "ORR", "OS", "OTT", "OUR",
    "OUT", "OVA", "OW", "OWE", "OWL", "OWN", "OX", "PA", "PAD", "PAL", "PAM", "PAN", "PAP", "PAR", "PAT", "PAW",
    "PAY", "PEA", "PEG", "PEN", "PEP", "PER", "PET", "PEW", "PHI", "PI", "PIE", "PIN", "PIT", "PLY", "PO", "POD",
    "POE", "POP", "POT", "POW", "PRO", "PRY", "PUB", "PUG", "PUN", "PUP", "PUT", "QUO", "RAG", "RAM", "RAN", "RAP",
    "RAT", "RAW", "RAY", "REB", "RED", "REP", "RET", "RIB", "RID", "RIG", "RIM", "RIO", "RIP", "ROB", "ROD", "ROE",
    "RON", "ROT", "ROW", "ROY", "RUB", "RUE", "RUG", "RUM", "RUN", "RYE", "SAC", "SAD", "SAG", "SAL", "SAM", "SAN",
    "SAP", "SAT", "SAW", "SAY", "SEA", "SEC", "SEE", "SEN", "SET", "SEW", "SHE", "SHY", "SIN", "SIP", "SIR", "SIS",
    "SIT", "SKI", "SKY", "SLY", "SO", "SOB", "SOD", "SON", "SOP", "SOW", "SOY", "SPA", "SPY", "SUB", "SUD", "SUE",
    "SUM", "SUN", "SUP", "TAB", "TAD", "TAG", "TAN", "TAP", "TAR", "TEA", "TED", "TEE", "TEN", "THE", "THY", "TIC",
    "TIE", "TIM", "TIN", "TIP", "TO", "TOE", "TOG", "TOM", "TON", "TOO", "TOP", "TOW", "TOY", "TRY", "TUB", "TUG",
    "TUM", "TUN", "TWO", "UN", "UP", "US", "USE", "VAN", "VAT", "VET", "VIE", "WAD", "WAG", "WAR", "WAS", "WAY", "WE",
    "WEB", "WED", "WEE", "WET", "WHO", "WHY", "WIN", "WIT", "WOK", "WON", "WOO", "WOW", "WRY", "WU", "YAM", "YAP",
    "YAW", "YE", "YEA", "YES", "YET", "YOU", "ABED", "ABEL", "ABET", "ABLE", "ABUT", "ACHE", "ACID", "ACME", "ACRE",
    "ACTA", "ACTS", "ADAM", "ADDS", "ADEN", "AFAR", "AFRO", "AGEE", "AHEM", "AHOY", "AIDA", "AIDE", "AIDS", "AIRY",
    "AJAR", "AKIN", "ALAN", "ALEC", "ALGA", "ALIA", "ALLY", "ALMA", "ALOE", "ALSO", "ALTO", "ALUM", "ALVA", "AMEN",
    "AMES", "AMID", "AMMO", "AMOK", "AMOS", "AMRA", "ANDY", "ANEW", "ANNA", "ANNE", "ANTE", "ANTI", "AQUA", "ARAB",
    "ARCH", "AREA", "ARGO", "ARID", "ARMY", "ARTS", "ARTY", "ASIA", "ASKS", "ATOM", "AUNT", "AURA", "AUTO", "AVER",
    "AVID", "AVIS", "AVON", "AVOW", "AWAY", "AWRY", "BABE", "BABY", "BACH", "BACK", "BADE", "BAIL", "BAIT", "BAKE",
    "BALD", "BALE", "BALI", "BALK", "BALL", "BALM", "BAND", "BANE", "BANG", "BANK", "BARB", "BARD", "BARE", "BARK",
    "BARN", "BARR", "BASE", "BASH", "BASK", "BASS", "BATE", "BATH", "BAWD", "BAWL", "BEAD", "BEAK", "BEAM", "BEAN",
    "BEAR", "BEAT", "BEAU", "BECK", "BEEF", "BEEN", "BEER", "BEET", "BELA", "BELL", "BELT", "BEND", "BENT", "BERG",
    "BERN", "BERT", "BESS", "BEST", "BETA", "BETH", "BHOY", "BIAS", "BIDE", "BIEN", "BILE", "BILK", "BILL", "BIND",
    "BING", "BIRD", "BITE", "BITS", "BLAB", "BLAT", "BLED", "BLEW", "BLOB", "BLOC", "BLOT", "BLOW", "BLUE", "BLUM",
    "BLUR", "BOAR", "BOAT", "BOCA", "BOCK", "BODE", "BODY", "BOGY", "BOHR", "BOIL", "BOLD", "BOLO", "BOLT", "BOMB",
    "BONA", "BOND", "BONE", "BONG", "BONN", "BONY", "BOOK", "BOOM", "BOON", "BOOT", "BORE", "BORG", "BORN", "BOSE",
    "BOSS", "BOTH", "BOUT", "BOWL", "BOYD", "BRAD", "BRAE", "BRAG", "BRAN", "BRAY", "BRED", "BREW", "BRIG", "BRIM",
    "BROW", "BUCK", "BUDD", "BUFF", "BULB", "BULK", "BULL", "BUNK", "BUNT", "BUOY", "BURG", "BURL", "BURN", "BURR",
    "BURT", "BURY", "BUSH", "BUSS", "BUST", "BUSY", "BYTE", "CADY", "CAFE", "CAGE", "CAIN", "CAKE", "CALF", "CALL",
    "CALM", "CAME", "CANE", "CANT", "CARD", "CARE", "CARL", "CARR", "CART", "CASE", "CASH", "CASK", "CAST", "CAVE",
    "CEIL", "CELL", "CENT", "CERN", "CHAD", "CHAR", "CHAT", "CHAW", "CHEF", "CHEN", "CHEW", "CHIC", "CHIN", "CHOU",
    "CHOW", "CHUB", "CHUG", "CHUM", "CITE", "CITY", "CLAD", "CLAM", "CLAN", "CLAW", "CLAY", "CLOD", "CLOG", "CLOT",
    "CLUB", "CLUE", "COAL", "COAT", "COCA", "COCK", "COCO", "CODA", "CODE", "CODY", "COED", "COIL", "COIN", "COKE",
    "COLA", "COLD", "COLT", "COMA", "COMB", "COME", "COOK", "COOL", "COON", "COOT", "CORD", "CORE", "CORK", "CORN",
    "COST", "COVE", "COWL", "CRAB", "CRAG", "CRAM", "CRAY", "CREW", "CRIB", "CROW", "CRUD", "CUBA", "CUBE", "CUFF",
    "CULL", "CULT", "CUNY", "CURB", "CURD", "CURE", "CURL", "CURT", "CUTS", "DADE", "DALE", "DAME", "DANA", "DANE",
    "DANG", "DANK", "DARE", "DARK", "DARN", "DART", "DASH", "DATA", "DATE", "DAVE", "DAVY", "DAWN", "DAYS", "DEAD",
    "DEAF", "DEAL", "DEAN", "DEAR", "DEBT", "DECK", "DEED", "DEEM", "DEER", "DEFT", "DEFY", "DELL", "DENT", "DENY",
    "DESK", "DIAL", "DICE", "DIED", "DIET", "DIME", "DINE", "DING", "DINT", "DIRE", "DIRT", "DISC", "DISH", "DISK",
    "DIVE", "DOCK", "DOES", "DOLE", "DOLL", "DOLT", "DOME", "DONE", "DOOM", "DOOR", "DORA", "DOSE", "DOTE", "DOUG",
    "DOUR", "DOVE", "DOWN", "DRAB", "DRAG", "DRAM", "DRAW", "DREW", "DRUB", "DRUG", "DRUM", "DUAL", "DUCK", "DUCT",
    "DUEL", "DUET", "DUKE", "DULL", "DUMB", "DUNE", "DUNK", "DUSK", "DUST", "DUTY", "EACH", "EARL", "EARN", "EASE",
    "EAST", "EASY", "EBEN", "ECHO", "EDDY", "EDEN", "EDGE", "EDGY", "EDIT", "EDNA", "EGAN", "ELAN", "ELBA", "ELLA",
    "ELSE", "EMIL", "EMIT", "EMMA", "ENDS", "ERIC", "EROS", "EVEN", "EVER", "EVIL", "EYED", "FACE", "FACT", "FADE",
    "FAIL", "FAIN", "FAIR", "FAKE", "FALL", "FAME", "FANG", "FARM", "FAST", "FATE", "FAWN", "FEAR", "FEAT", "FEED",
    "FEEL", "FEET", "FELL", "FELT", "FEND", "FERN", "FEST", "FEUD", "FIEF", "FIGS", "FILE", "FILL", "FILM", "FIND",
    "FINE", "FINK", "FIRE", "FIRM", "FISH", "FISK", "FIST", "FITS", "FIVE", "FLAG", "FLAK", "FLAM", "FLAT", "FLAW",
    "FLEA", "FLED", "FLEW", "FLIT", "FLOC", "FLOG", "FLOW", "FLUB", "FLUE", "FOAL", "FOAM", "FOGY", "FOIL", "FOLD",
    "FOLK", "FOND", "FONT", "FOOD", "FOOL", "FOOT", "FORD", "FORE", "FORK", "FORM", "FORT", "FOSS", "FOUL", "FOUR",
    "FOWL", "FRAU", "FRAY", "FRED", "FREE", "FRET", "FREY", "FROG", "FROM", "FUEL", "FULL", "FUME", "FUND", "FUNK",
    "FURY", "FUSE", "FUSS", "GAFF", "GAGE", "GAIL", "GAIN", "GAIT", "GALA", "GALE", "GALL", "GALT", "GAME", "GANG",
    "GARB", "GARY", "GASH", "GATE", "GAUL", "GAUR", "GAVE", "GAWK", "GEAR", "GELD", "GENE", "GENT", "GERM", "GETS",
    "GIBE", "GIFT", "GILD", "GILL", "GILT", "GINA", "GIRD", "GIRL", "GIST", "GIVE", "GLAD", "GLEE", "GLEN", "GLIB",
    "GLOB", "GLOM", "GLOW", "GLUE", "GLUM", "GLUT", "GOAD", "GOAL", "GOAT", "GOER", "GOES", "GOLD", "GOLF", "GONE",
    "GONG", "GOOD", "GOOF", "GORE", "GORY", "GOSH", "GOUT", "GOWN", "GRAB", "GRAD", "GRAY", "GREG", "GREW", "GREY",
    "GRID", "GRIM", "GRIN", "GRIT", "GROW", "GRUB", "GULF", "GULL", "GUNK", "GURU", "GUSH", "GUST", "GWEN", "GWYN",
    "HAAG", "HAAS", "HACK", "HAIL", "HAIR", "HALE", "HALF", "HALL", "HALO", "HALT", "HAND", "HANG", "HANK", "HANS",
    "HARD", "HARK", "HARM", "HART", "HASH", "HAST", "HATE", "HATH", "HAUL", "HAVE", "HAWK", "HAYS", "HEAD", "HEAL",
    "HEAR", "HEAT", "HEBE", "HECK", "HEED", "HEEL", "HEFT", "HELD", "HELL", "HELM", "HERB", "HERD", "HERE", "HERO",
    "HERS", "HESS", "HEWN", "HICK", "HIDE", "HIGH", "HIKE", "HILL", "HILT", "HIND", "HINT", "HIRE", "HISS", "HIVE",
    "HOBO", "HOCK", "HOFF", "HOLD", "HOLE", "HOLM", "HOLT", "HOME", "HONE", "HONK", "HOOD", "HOOF", "HOOK", "HOOT",
    "HORN", "HOSE", "HOST", "HOUR", "HOVE", "HOWE", "HOWL", "HOYT", "HUCK", "HUED", "HUFF", "HUGE", "HUGH", "HUGO",
    "HULK", "HULL", "HUNK", "HUNT", "HURD", "HURL", "HURT", "HUSH", "HYDE", "HYMN", "IBIS", "ICON", "IDEA", "IDLE",
    "IFFY", "INCA", "INCH", "INTO", "IONS", "IOTA", "IOWA", "IRIS", "IRMA", "IRON", "ISLE", "ITCH", "ITEM", "IVAN",
    "JACK", "JADE", "JAIL", "JAKE", "JANE", "JAVA", "JEAN", "JEFF", "JERK", "JESS", "JEST", "JIBE", "JILL", "JILT",
    "JIVE", "JOAN", "JOBS", "JOCK", "JOEL", "JOEY", "JOHN", "JOIN", "JOKE", "JOLT", "JOVE", "JUDD", "JUDE", "JUDO",
    "JUDY", "JUJU", "JUKE", "JULY", "JUNE", "JUNK", "JUNO", "JURY", "JUST", "JUTE", "KAHN", "KALE", "KANE", "KANT",
    "KARL", "KATE", "KEEL", "KEEN", "KENO", "KENT", "KERN", "KERR", "KEYS", "KICK", "KILL", "KIND", "KING", "KIRK",
    "KISS", "KITE", "KLAN", "KNEE", "KNEW", "KNIT", "KNOB", "KNOT", "KNOW", "KOCH", "KONG", "KUDO", "KURD", "KURT",
    "KYLE", "LACE", "LACK", "LACY", "LADY", "LAID", "LAIN", "LAIR", "LAKE", "LAMB", "LAME", "LAND", "LANE", "LANG",
    "LARD", "LARK", "LASS", "LAST", "LATE", "LAUD", "LAVA", "LAWN", "LAWS", "LAYS", "LEAD", "LEAF", "LEAK", "LEAN",
    "LEAR", "LEEK", "LEER", "LEFT", "LEND", "LENS", "LENT", "LEON", "LESK", "LESS", "LEST", "LETS", "LIAR", "LICE",
    "LICK", "LIED", "LIEN", "LIES", "LIEU", "LIFE", "LIFT", "LIKE", "LILA", "LILT", "LILY", "LIMA", "LIMB", "LIME",
    "LIND", "LINE", "LINK", "LINT", "LION", "LISA", "LIST", "LIVE", "LOAD", "LOAF", "LOAM", "LOAN", "LOCK", "LOFT",
    "LOGE", "LOIS", "LOLA", "LONE", "LONG", "LOOK", "LOON", "LOOT", "LORD", "LORE", "LOSE", "LOSS", "LOST", "LOUD",
    "LOVE", "LOWE", "LUCK", "LUCY", "LUGE", "LUKE", "LULU", "LUND", "LUNG", "LURA", "LURE", "LURK", "LUSH", "LUST",
    "LYLE", "LYNN", "LYON", "LYRA", "MACE", "MADE", "MAGI", "MAID", "MAIL", "MAIN", "MAKE", "MALE", "MALI", "MALL",
    "MALT", "MANA", "MANN", "MANY", "MARC", "MARE", "MARK", "MARS", "MART", "MARY", "MASH", "MASK", "MASS", "MAST",
    "MATE", "MATH", "MAUL", "MAYO", "MEAD", "MEAL", "MEAN", "MEAT", "MEEK", "MEET", "MELD", "MELT", "MEMO", "MEND",
    "MENU", "MERT", "MESH", "MESS", "MICE", "MIKE", "MILD", "MILE", "MILK", "MILL", "MILT", "MIMI", "MIND", "MINE",
    "MINI", "MINK", "MINT", "MIRE", "MISS", "MIST", "MITE", "MITT", "MOAN", "MOAT", "MOCK", "MODE", "MOLD", "MOLE",
    "MOLL", "MOLT", "MONA", "MONK", "MONT", "MOOD", "MOON", "MOOR", "MOOT", "MORE", "MORN", "MORT", "MOSS", "MOST",
    "MOTH", "MOVE", "MUCH", "MUCK", "MUDD", "MUFF", "MULE", "MULL", "MURK", "MUSH", "MUST", "MUTE", "MUTT", "MYRA",
    "MYTH", "NAGY", "NAIL", "NAIR", "NAME", "NARY", "NASH", "NAVE", "NAVY", "NEAL", "NEAR", "NEAT", "NECK", "NEED",
    "NEIL", "NELL", "NEON", "NERO", "NESS", "NEST", "NEWS", "NEWT", "NIBS", "NICE", "NICK", "NILE", "NINA", "NINE",
    "NOAH", "NODE", "NOEL", "NOLL", "NONE", "NOOK", "NOON", "NORM", "NOSE", "NOTE", "NOUN", "NOVA", "NUDE", "NULL",
    "NUMB", "OATH", "OBEY", "OBOE", "ODIN", "OHIO", "OILY", "OINT", "OKAY", "OLAF", "OLDY", "OLGA", "OLIN", "OMAN",
    "OMEN", "OMIT", "ONCE", "ONES", "ONLY", "ONTO", "ONUS", "ORAL", "ORGY", "OSLO", "OTIS", "OTTO", "OUCH", "OUST",
    "OUTS", "OVAL", "OVEN", "OVER", "OWLY", "OWNS", "QUAD", "QUIT", "QUOD", "RACE", "RACK", "RACY", "RAFT", "RAGE",
    "RAID", "RAIL", "RAIN", "RAKE", "RANK", "RANT", "RARE", "RASH", "RATE", "RAVE", "RAYS", "READ", "REAL", "REAM",
    "REAR", "RECK", "REED", "REEF", "REEK", "REEL", "REID", "REIN", "RENA", "REND", "RENT", "REST", "RICE", "RICH",
    "RICK", "RIDE", "RIFT", "RILL", "RIME", "RING", "RINK", "RISE", "RISK", "RITE", "ROAD", "ROAM", "ROAR", "ROBE",
    "ROCK", "RODE", "ROIL", "ROLL", "ROME", "ROOD", "ROOF", "ROOK", "ROOM", "ROOT", "ROSA", "ROSE", "ROSS", "ROSY",
    "ROTH", "ROUT", "ROVE", "ROWE", "ROWS", "RUBE", "RUBY", "RUDE", "RUDY", "RUIN", "RULE", "RUNG", "RUNS", "RUNT",
    "RUSE", "RUSH", "RUSK", "RUSS", "RUST", "RUTH", "SACK", "SAFE", "SAGE", "SAID", "SAIL", "SALE", "SALK", "SALT",
    "SAME", "SAND", "SANE", "SANG", "SANK", "SARA", "SAUL", "SAVE", "SAYS", "SCAN", "SCAR", "SCAT", "SCOT", "SEAL",
    "SEAM", "SEAR", "SEAT", "SEED", "SEEK", "SEEM", "SEEN", "SEES", "SELF", "SELL", "SEND", "SENT", "SETS", "SEWN",
    "SHAG", "SHAM", "SHAW", "SHAY", "SHED", "SHIM", "SHIN", "SHOD", "SHOE", "SHOT", "SHOW", "SHUN", "SHUT", "SICK",
    "SIDE", "SIFT", "SIGH", "SIGN", "SILK", "SILL", "SILO", "SILT", "SINE", "SING", "SINK", "SIRE", "SITE", "SITS",
    "SITU", "SKAT", "SKEW", "SKID", "SKIM", "SKIN", "SKIT", "SLAB", "SLAM", "SLAT", "SLAY", "SLED", "SLEW", "SLID",
    "SLIM", "SLIT", "SLOB", "SLOG", "SLOT", "SLOW", "SLUG", "SLUM", "SLUR", "SMOG", "SMUG", "SNAG", "SNOB", "SNOW",
    "SNUB", "SNUG", "SOAK", "SOAR", "SOCK", "SODA", "SOFA", "SOFT", "SOIL", "SOLD", "SOME", "SONG", "SOON", "SOOT",
    "SORE", "SORT", "SOUL", "SOUR", "SOWN", "STAB", "STAG", "STAN", "STAR", "STAY", "STEM", "STEW", "STIR", "STOW",
    "STUB", "STUN", "SUCH", "SUDS", "SUIT", "SULK", "SUMS", "SUNG", "SUNK", "SURE", "SURF", "SWAB", "SWAG", "SWAM",
    "SWAN", "SWAT", "SWAY", "SWIM", "SWUM", "TACK", "TACT", "TAIL", "TAKE", "TALE", "TALK", "TALL", "TANK", "TASK",
    "TATE", "TAUT", "TEAL", "TEAM", "TEAR", "TECH", "TEEM", "TEEN", "TEET", "TELL", "TEND", "TENT", "TERM", "TERN",
    "TESS", "TEST", "THAN", "THAT", "THEE", "THEM", "THEN", "THEY", "THIN", "THIS", "THUD", "THUG", "TICK", "TIDE",
    "TIDY", "TIED", "TIER", "TILE", "TILL", "TILT", "TIME", "TINA", "TINE", "TINT", "TINY", "TIRE", "TOAD", "TOGO",
    "TOIL", "TOLD", "TOLL", "TONE", "TONG", "TONY", "TOOK", "TOOL", "TOOT", "TORE", "TORN", "TOTE", "TOUR", "TOUT",
    "TOWN", "TRAG", "TRAM", "TRAY", "TREE", "TREK", "TRIG", "TRIM", "TRIO", "TROD", "TROT", "TROY", "TRUE", "TUBA",
    "TUBE", "TUCK", "TUFT", "TUNA", "TUNE", "TUNG", "TURF", "TURN", "TUSK", "TWIG", "TWIN", "TWIT", "ULAN", "UNIT",
    "URGE", "USED", "USER", "USES", "UTAH", "VAIL", "VAIN", "VALE", "VARY", "VASE", "VAST", "VEAL", "VEDA", "VEIL",
    "VEIN", "VEND", "VENT", "VERB", "VERY", "VETO", "VICE", "VIEW", "VINE", "VISE", "VOID", "VOLT", "VOTE", "WACK",
    "WADE", "WAGE", "WAIL", "WAIT", "WAKE", "WALE", "WALK", "WALL", "WALT", "WAND", "WANE", "WANG", "WANT", "WARD",
    "WARM", "WARN", "WART", "WASH", "WAST", "WATS", "WATT", "WAVE", "WAVY", "WAYS", "WEAK", "WEAL", "WEAN", "WEAR",
    "WEED", "WEEK", "WEIR", "WELD", "WELL", "WELT", "WENT", "WERE", "WERT", "WEST", "WHAM", "WHAT", "WHEE", "WHEN",
    "WHET", "WHOA", "WHOM", "WICK", "WIFE", "WILD", "WILL", "WIND", "WINE", "WING", "WINK", "WINO", "WIRE", "WISE",
    "WISH", "WITH", "WOLF", "WONT", "WOOD", "WOOL", "WORD", "WORE", "WORK", "WORM", "WORN", "WOVE", "WRIT", "WYNN",
    "YALE", "YANG", "YANK", "YARD", "YARN", "YAWL", "YAWN", "YEAH", "YEAR", "YELL", "YOGA", "YOKE",
};
// clang-format on

constexpr size_t kShortWordCount = 571;  // words of one to three letters

// Proves at compile time what WordIndex relies on. Each part has to rise strictly, which a binary
// search needs and which also rules out a word listed twice under two indexes.
constexpr bool DictionaryIsOrdered() {
  for (size_t i = 0; i < std::size(kWords); ++i) {
    const std::string_view w = kWords[i];
    // Indexes 0 to 570 are the short part; 571 and up must have exactly four letters.
    const bool is_short = i < kShortWordCount;
    if (w.empty() || (is_short ? w.size() > 3 : w.size() != 4)) return false;
    for (char c : w) {
      // Upper case is required because WordIndex turns its key into upper case and then compares
      // exactly.
      if (c < 'A' || c > 'Z') return false;
    }
    // The first word of each part has no predecessor to compare with. At the seam, "YOU" stands
    // before "ABED", which would fail the test although the table is right.
    if (i > 0 && i != kShortWordCount && !(kWords[i - 1] < w)) return false;
  }
  return true;
}

// 2048 is 2 to the power 11, so each value of an 11-bit group is a valid index and
// OneTimePasswordWords needs no range check.
static_assert(std::size(kWords) == 2048, "the dictionary has 2048 words (11 bits)");
static_assert(kWords[0] == "A" && kWords[2047] == "YOKE");
// Pins the seam: with a wrong kShortWordCount, WordIndex would search a range that mixes the two
// parts.
static_assert(kWords[kShortWordCount - 1] == "YOU" && kWords[kShortWordCount] == "ABED");
static_assert(DictionaryIsOrdered(),
              "short words (1-3 letters) then 4-letter words, upper case, each part strictly alphabetical");

// The low 11 bits, 0 to 2047: one dictionary index.
constexpr uint32_t kIndexMask = 0x7FF;

// Covers blank, tab, line ends and the other control codes. The cast matters where char is signed:
// a byte such as 0xC3 would be negative there and count as a separator.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

bool IsHexDigit(char c) { return base::IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The dictionary index of `word` in any letter case; 0 when the word is not
// in the dictionary.
uint32_t WordIndex(std::string_view word) {
  // Also protects the four-byte buffer below, which the loop fills without a check of its own.
  if (word.empty() || word.size() > 4) return 0;
  char upper[4];
  for (size_t i = 0; i < word.size(); ++i) upper[i] = base::AsciiUpper(word[i]);
  // Views the local buffer, so it must not leave this function.
  const std::string_view key(upper, word.size());
  const std::string_view* first = std::begin(kWords);
  const std::string_view* last = std::begin(kWords) + kShortWordCount;
  // The length picks the part to search, because the table as a whole is not in alphabetical
  // order.
  if (key.size() == 4) {
    // `first` has to take the old `last`, the seam, before `last` moves to the end; the other way
    // round the range would be empty.
    first = last;
    last = std::end(kWords);
  }
  const std::string_view* at = std::lower_bound(first, last, key);
  // lower_bound gives the first word not less than the key, which need not be the key: "ABC" lands
  // on "ABE" and yields 0. The index counts from the start of the table, not of the part, so
  // "ABED" gives 571. As "A" has index 0 too, a caller cannot tell it from an unknown word.
  return (at != last && *at == key) ? static_cast<uint32_t>(at - std::begin(kWords)) : 0;
}

// The two checksum bits of RFC 2289: the sum of the 32 two-bit groups of
// the value, modulo 4.
uint32_t Checksum(uint64_t bits) {
  // Example: 0x1B is 00 01 10 11 in pairs, 0 + 1 + 2 + 3 = 6, and 6 modulo 4 is 2. The sum is at
  // most 32 * 3 = 96, so it cannot overflow.
  uint32_t sum = 0;
  for (int shift = 0; shift < 64; shift += 2) sum += static_cast<uint32_t>((bits >> shift) & 3);
  return sum & 3;
}

// Big-endian: the first byte ends up in the top eight bits. Bytes 01 02 followed by six zero bytes
// give 0x0102000000000000. FromBits must keep the same order, or words and bytes would no longer
// match.
uint64_t ToBits(const OtpValue& value) {
  uint64_t bits = 0;
  for (uint8_t b : value) bits = (bits << 8) | b;
  return bits;
}

OtpValue FromBits(uint64_t bits) {
  OtpValue value{};
  // Fills from the last byte back to the first, taking the low eight bits each time. The test
  // comes before the decrement because size_t is unsigned: a condition such as i >= 0 would hold
  // for good.
  for (size_t i = value.size(); i-- > 0;) {
    value[i] = static_cast<uint8_t>(bits & 0xFF);
    bits >>= 8;
  }
  return value;
}

// The 16 digest bytes of `md5` folded to 8: byte i XOR byte i + 8.
OtpValue Fold(const base::HashMD5& md5) {
  const std::span<const std::byte> d = md5.Digest();
  OtpValue value{};
  // Example: 0xF0 in byte 0 and 0x3C in byte 8 fold to 0xCC. The operands are std::byte, which
  // needs the cast to become a number.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(d[i] ^ d[i + 8]);
  return value;
}

}  // namespace

// Hashes seed and secret once, folds the digest, then hashes and folds the result `count` more
// times. Count 0 returns the first fold, and count 2 takes three MD5 runs. One more round on the
// value for 99 gives the value for 100, so the password of a lower count cannot be read off that
// of a higher one without inverting the hash.
OtpValue ComputeOneTimePassword(std::string_view secret, std::string_view seed, uint32_t count) {
  // The limit also bounds the loop below. An all-zero value stands for "refused" here, so callers
  // check the count themselves, as VerifyOneTimePassword does before it calls.
  if (count > kMaxOneTimePasswordCount) return OtpValue{};
  base::HashMD5 md5;
  // The seed goes in first and in lower case, so "KE1234" and "ke1234" give the same password. The
  // secret follows directly, with no separator, and its letter case counts.
  md5.Calc(base::LowerAscii(seed));
  md5.Calc(secret);
  md5.Done();
  OtpValue value = Fold(md5);
  for (uint32_t step = 0; step < count; ++step) {
    // One hash object serves all rounds, so it is started afresh for each; a round covers the
    // eight bytes of the previous value and nothing else.
    md5.Init();
    // The raw bytes are hashed, not their hex or word form.
    md5.Calc(std::as_bytes(std::span(value)));
    md5.Done();
    value = Fold(md5);
  }
  return value;
}

// The return value tells whether the response could be read, and `checksum_ok` whether its check
// bits fit. A caller has to look at both, since a response of words with wrong check bits still
// returns true.
bool ParseOneTimePassword(std::string_view response, OtpValue& value, bool& checksum_ok) {
  // Set before any return, so that both outputs are defined on failure too.
  value = OtpValue{};
  checksum_ok = false;
  // Tried first, and for exactly 16 digits with nothing between or around them. A response of
  // several words cannot be taken for hex, because the separators between them are not hex digits.
  if (response.size() == 16 && std::all_of(response.begin(), response.end(), IsHexDigit)) {
    for (size_t i = 0; i < value.size(); ++i) {
      // The high digit comes first: "9E" gives 9 * 16 + 14 = 158.
      value[i] =
          static_cast<uint8_t>(base::HexDigitValue(response[2 * i]) * 16 + base::HexDigitValue(response[2 * i + 1]));
    }
    // The hex form carries no check bits, so there is nothing that could disagree.
    checksum_ok = true;
    return true;
  }

  // Slots that no word fills keep index 0, so a response of fewer than six words is still put
  // together below and then judged by its checksum.
  uint32_t index[6] = {};
  size_t words = 0;
  size_t at = 0;
  // The bound keeps index[words++] inside the six slots. Each round skips separators and then
  // takes one word, so runs of blanks and line breaks between words do not matter.
  while (words < std::size(index)) {
    while (at < response.size() && IsSeparator(response[at])) ++at;
    // Separators at the end stop here and do not add an empty word.
    if (at == response.size()) break;
    const size_t start = at;
    while (at < response.size() && !IsSeparator(response[at])) ++at;
    // The piece holds at least one byte, as the skip above stopped on a byte that is no separator.
    index[words++] = WordIndex(response.substr(start, at - start));
  }
  // Reached by an empty response and by one made of separators alone.
  if (words == 0) return false;

  // Five words give 11 bits each and the sixth its upper 9: 5 * 11 + 9 = 64. The casts come before
  // the shifts because shifting a 32-bit value by 42 or 53 is undefined. Example: "ABE A A A A
  // ACE" has the indexes 1, 0, 0, 0, 0, 2; the 1 becomes bit 53, which is 0x20 in the second byte,
  // and 2 >> 2 adds nothing.
  const uint64_t bits = (static_cast<uint64_t>(index[0]) << 53) | (static_cast<uint64_t>(index[1]) << 42) |
                        (static_cast<uint64_t>(index[2]) << 31) | (static_cast<uint64_t>(index[3]) << 20) |
                        (static_cast<uint64_t>(index[4]) << 9) | (index[5] >> 2);
  value = FromBits(bits);
  // The low two bits of the sixth index are the check bits. In the example above they are 2, and
  // bit 53 is the upper half of its pair, so the sum is 2 as well and the response passes.
  checksum_ok = (index[5] & 3) == Checksum(bits);
  return true;
}

// Whether the response came as hex or as words makes no difference after parsing: the comparison
// is between eight bytes and eight bytes.
bool VerifyOneTimePassword(std::string_view response, std::string_view secret, std::string_view seed, uint32_t count) {
  // Must come before the computation, which answers a count beyond the limit with a fixed value
  // instead of an error.
  if (count > kMaxOneTimePasswordCount) return false;
  OtpValue given{};
  bool checksum_ok = false;
  // Mistyped words mostly fail here already, before any hashing; the chain below costs count + 1
  // MD5 runs.
  if (!ParseOneTimePassword(response, given, checksum_ok) || !checksum_ok) return false;
  const OtpValue expected = ComputeOneTimePassword(secret, seed, count);
  // Every byte is looked at, whatever differs first.
  uint8_t difference = 0;
  // The XOR of two equal bytes is 0, and OR keeps each bit once set, so the result is 0 exactly
  // when all the bytes agree.
  for (size_t i = 0; i < given.size(); ++i) difference |= static_cast<uint8_t>(given[i] ^ expected[i]);
  return difference == 0;
}

// The reverse of the word branch in ParseOneTimePassword: six upper-case words with one blank
// between them, check bits included, so that parsing the result gives `value` back with a matching
// checksum.
std::string OneTimePasswordWords(const OtpValue& value) {
  const uint64_t bits = ToBits(value);
  // The cast to 32 bits drops upper bits that the mask would remove anyway. The last index moves
  // the low 9 bits up by two and puts the check bits in the gap; its maximum is 511 * 4 + 3 =
  // 2047, still inside the table. The bytes 00 20 followed by six zero bytes give 1, 0, 0, 0, 0,
  // 2, that is "ABE A A A A ACE".
  const uint32_t index[6] = {
      static_cast<uint32_t>(bits >> 53) & kIndexMask, static_cast<uint32_t>(bits >> 42) & kIndexMask,
      static_cast<uint32_t>(bits >> 31) & kIndexMask, static_cast<uint32_t>(bits >> 20) & kIndexMask,
      static_cast<uint32_t>(bits >> 9) & kIndexMask,  ((static_cast<uint32_t>(bits) & 0x1FF) << 2) | Checksum(bits),
  };
  std::string words;
  for (uint32_t i : index) {
    // No word is empty, so `words` is empty in the first round alone and the text gets no leading
    // blank.
    if (!words.empty()) words += ' ';
    words += kWords[i];
  }
  return words;
}

}  // namespace store
