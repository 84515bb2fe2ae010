/*
 * Encrypts and decrypts byte buffers with Blowfish or single DES under one shared set of chaining
 * modes. A cipher's Init clears the old state through CheckKeySize, expands the key into the
 * schedule, and ends in InitIV, which stores the IV and raises the ready flag. InitKey reaches the
 * same path with a hash of a text as the key. EncodeBuffer and DecodeBuffer check that flag and
 * then run Process, which calls the cipher's block functions and carries the chain in feedback_
 * from one call to the next. Done rewinds that chain to the IV, so it belongs between messages and
 * between encoding and decoding the same data.
 */
#include "base/crypto/cipher.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace base {
namespace {

// Block sizes up to this many bytes are handled with stack temporaries.
constexpr size_t kMaxBlockSize = 16;

// Assembles the word byte by byte, so the result is the same on any host byte order and p needs no
// alignment. Bytes 12 34 56 78 (hex) give 0x12345678.
inline uint32_t LoadBE32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// Exact inverse of LoadBE32: the cast to a byte keeps the low eight bits of each shifted value, so
// the most significant byte lands at p[0].
inline void StoreBE32(std::byte* p, uint32_t v) {
  p[0] = static_cast<std::byte>(v >> 24);
  p[1] = static_cast<std::byte>(v >> 16);
  p[2] = static_cast<std::byte>(v >> 8);
  p[3] = static_cast<std::byte>(v);
}

// n may be shorter than a block; the tail handling in Process relies on that to touch just the
// bytes that exist.
inline void XorInto(std::byte* dst, const std::byte* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Makes a view and copies nothing, so the string behind s has to outlive the span.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// ------------------------------------------------------------------ Blowfish tables

// The fractional hexadecimal digits of pi, 1042 words: the 18 P words and
// then the four S-boxes of 256 words, as the algorithm prescribes.
constexpr uint32_t kPiWords[1042] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89, 0x452821E6,
    0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917, 0x9216D5D9, 0x8979FB1B,
    0xD1310BA6, 0x98DFB5AC, 0x2FFD72DB, 0xD01ADFB7, 0xB8E1AFED, 0x6A267E96, 0xBA7C9045, 0xF12C7F99, 0x24A19947,
    0xB3916CF7, 0x0801F2E2, 0x858EFC16, 0x636920D8, 0x71574E69, 0xA458FEA3, 0xF4933D7E, 0x0D95748F, 0x728EB658,
    0x718BCD58, 0x82154AEE, 0x7B54A41D, 0xC25A59B5, 0x9C30D539, 0x2AF26013, 0xC5D1B023, 0x286085F0, 0xCA417918,
    0xB8DB38EF, 0x8E79DCB0, 0x603A180E, 0x6C9E0E8B, 0xB01E8A3E, 0xD71577C1, 0xBD314B27, 0x78AF2FDA, 0x55605C60,
    0xE65525F3, 0xAA55AB94, 0x57489862, 0x63E81440, 0x55CA396A, 0x2AAB10B6, 0xB4CC5C34, 0x1141E8CE, 0xA15486AF,
    0x7C72E993, 0xB3EE1411, 0x636FBC2A, 0x2BA9C55D, 0x741831F6, 0xCE5C3E16, 0x9B87931E, 0xAFD6BA33, 0x6C24CF5C,
    0x7A325381, 0x28958677, 0x3B8F4898, 0x6B4BB9AF, 0xC4BFE81B, 0x66282193, 0x61D809CC, 0xFB21A991, 0x487CAC60,
    0x5DEC8032, 0xEF845D5D, 0xE98575B1, 0xDC262302, 0xEB651B88, 0x23893E81, 0xD396ACC5, 0x0F6D6FF3, 0x83F44239,
    0x2E0B4482, 0xA4842004, 0x69C8F04A, 0x9E1F9B5E, 0x21C66842, 0xF6E96C9A, 0x670C9C61, 0xABD388F0, 0x6A51A0D2,
    0xD8542F68, 0x960FA728, 0xAB5133A3, 0x6EEF0B6C, 0x137A3BE4, 0xBA3BF050, 0x7EFB2A98, 0xA1F1651D, 0x39AF0176,
    0x66CA593E, 0x82430E88, 0x8CEE8619, 0x456F9FB4, 0x7D84A5C3, 0x3B8B5EBE, 0xE06F75D8, 0x85C12073, 0x401A449F,
    0x56C16AA6, 0x4ED3AA62, 0x363F7706, 0x1BFEDF72, 0x429B023D, 0x37D0D724, 0xD00A1248, 0xDB0FEAD3, 0x49F1C09B,
    0x075372C9, 0x80991B7B, 0x25D479D8, 0xF6E8DEF7, 0xE3FE501A, 0xB6794C3B, 0x976CE0BD, 0x04C006BA, 0xC1A94FB6,
    0x409F60C4, 0x5E5C9EC2, 0x196A2463, 0x68FB6FAF, 0x3E6C53B5, 0x1339B2EB, 0x3B52EC6F, 0x6DFC511F, 0x9B30952C,
    0xCC814544, 0xAF5EBD09, 0xBEE3D004, 0xDE334AFD, 0x660F2807, 0x192E4BB3, 0xC0CBA857, 0x45C8740F, 0xD20B5F39,
    0xB9D3FBDB, 0x5579C0BD, 0x1A60320A, 0xD6A100C6, 0x402C7279, 0x679F25FE, 0xFB1FA3CC, 0x8EA5E9F8, 0xDB3222F8,
    0x3C7516DF, 0xFD616B15, 0x2F501EC8, 0xAD0552AB, 0x323DB5FA, 0xFD238760, 0x53317B48, 0x3E00DF82, 0x9E5C57BB,
    0xCA6F8CA0, 0x1A87562E, 0xDF1769DB, 0xD542A8F6, 0x287EFFC3, 0xAC6732C6, 0x8C4F5573, 0x695B27B0, 0xBBCA58C8,
    0xE1FFA35D, 0xB8F011A0, 0x10FA3D98, 0xFD2183B8, 0x4AFCB56C, 0x2DD1D35B, 0x9A53E479, 0xB6F84565, 0xD28E49BC,
    0x4BFB9790, 0xE1DDF2DA, 0xA4CB7E33, 0x62FB1341, 0xCEE4C6E8, 0xEF20CADA, 0x36774C01, 0xD07E9EFE, 0x2BF11FB4,
    0x95DBDA4D, 0xAE909198, 0xEAAD8E71, 0x6B93D5A0, 0xD08ED1D0, 0xAFC725E0, 0x8E3C5B2F, 0x8E7594B7, 0x8FF6E2FB,
    0xF2122B64, 0x8888B812, 0x900DF01C, 0x4FAD5EA0, 0x688FC31C, 0xD1CFF191, 0xB3A8C1AD, 0x2F2F2218, 0xBE0E1777,
    0xEA752DFE, 0x8B021FA1, 0xE5A0CC0F, 0xB56F74E8, 0x18ACF3D6, 0xCE89E299, 0xB4A84FE0, 0xFD13E0B7, 0x7CC43B81,
    0xD2ADA8D9, 0x165FA266, 0x80957705, 0x93CC7314, 0x211A1477, 0xE6AD2065, 0x77B5FA86, 0xC75442F5, 0xFB9D35CF,
    0xEBCDAF0C, 0x7B3E89A0, 0xD6411BD3, 0xAE1E7E49, 0x00250E2D, 0x2071B35E, 0x226800BB, 0x57B8E0AF, 0x2464369B,
    0xF009B91E, 0x5563911D, 0x59DFA6AA, 0x78C14389, 0xD95A537F, 0x207D5BA2, 0x02E5B9C5, 0x83260376, 0x6295CFA9,
    0x11C81968, 0x4E734A41, 0xB3472DCA, 0x7B14A94A, 0x1B510052, 0x9A532915, 0xD60F573F, 0xBC9BC6E4, 0x2B60A476,
    0x81E67400, 0x08BA6FB5, 0x571BE91F, 0xF296EC6B, 0x2A0DD915, 0xB6636521, 0xE7B9F9B6, 0xFF34052E, 0xC5855664,
    0x53B02D5D, 0xA99F8FA1, 0x08BA4799, 0x6E85076A, 0x4B7A70E9, 0xB5B32944, 0xDB75092E, 0xC4192623, 0xAD6EA6B0,
    0x49A7DF7D, 0x9CEE60B8, 0x8FEDB266, 0xECAA8C71, 0x699A17FF, 0x5664526C, 0xC2B19EE1, 0x193602A5, 0x75094C29,
    0xA0591340, 0xE4183A3E, 0x3F54989A, 0x5B429D65, 0x6B8FE4D6, 0x99F73FD6, 0xA1D29C07, 0xEFE830F5, 0x4D2D38E6,
    0xF0255DC1, 0x4CDD2086, 0x8470EB26, 0x6382E9C6, 0x021ECC5E, 0x09686B3F, 0x3EBAEFC9, 0x3C971814, 0x6B6A70A1,
    0x687F3584, 0x52A0E286, 0xB79C5305, 0xAA500737, 0x3E07841C, 0x7FDEAE5C, 0x8E7D44EC, 0x5716F2B8, 0xB03ADA37,
    0xF0500C0D, 0xF01C1F04, 0x0200B3FF, 0xAE0CF51A, 0x3CB574B2, 0x25837A58, 0xDC0921BD, 0xD19113F9, 0x7CA92FF6,
    0x94324773, 0x22F54701, 0x3AE5E581, 0x37C2DADC, 0xC8B57634, 0x9AF3DDA7, 0xA9446146, 0x0FD0030E, 0xECC8C73E,
    0xA4751E41, 0xE238CD99, 0x3BEA0E2F, 0x3280BBA1, 0x183EB331, 0x4E548B38, 0x4F6DB908, 0x6F420D03, 0xF60A04BF,
    0x2CB81290, 0x24977C79, 0x5679B072, 0xBCAF89AF, 0xDE9A771F, 0xD9930810, 0xB38BAE12, 0xDCCF3F2E, 0x5512721F,
    0x2E6B7124, 0x501ADDE6, 0x9F84CD87, 0x7A584718, 0x7408DA17, 0xBC9F9ABC, 0xE94B7D8C, 0xEC7AEC3A, 0xDB851DFA,
    0x63094366, 0xC464C3D2, 0xEF1C1847, 0x3215D908, 0xDD433B37, 0x24C2BA16, 0x12A14D43, 0x2A65C451, 0x50940002,
    0x133AE4DD, 0x71DFF89E, 0x10314E55, 0x81AC77D6, 0x5F11199B, 0x043556F1, 0xD7A3C76B, 0x3C11183B, 0x5924A509,
    0xF28FE6ED, 0x97F1FBFA, 0x9EBABF2C, 0x1E153C6E, 0x86E34570, 0xEAE96FB1, 0x860E5E0A, 0x5A3E2AB3, 0x771FE71C,
    0x4E3D06FA, 0x2965DCB9, 0x99E71D0F, 0x803E89D6, 0x5266C825, 0x2E4CC978, 0x9C10B36A, 0xC6150EBA, 0x94E2EA78,
    0xA5FC3C53, 0x1E0A2DF4, 0xF2F74EA7, 0x361D2B3D, 0x1939260F, 0x19C27960, 0x5223A708, 0xF71312B6, 0xEBADFE6E,
    0xEAC31F66, 0xE3BC4595, 0xA67BC883, 0xB17F37D1, 0x018CFF28, 0xC332DDEF, 0xBE6C5AA5, 0x65582185, 0x68AB9802,
    0xEECEA50F, 0xDB2F953B, 0x2AEF7DAD, 0x5B6E2F84, 0x1521B628, 0x29076170, 0xECDD4775, 0x619F1510, 0x13CCA830,
    0xEB61BD96, 0x0334FE1E, 0xAA0363CF, 0xB5735C90, 0x4C70A239, 0xD59E9E0B, 0xCBAADE14, 0xEECC86BC, 0x60622CA7,
    0x9CAB5CAB, 0xB2F3846E, 0x648B1EAF, 0x19BDF0CA, 0xA02369B9, 0x655ABB50, 0x40685A32, 0x3C2AB4B3, 0x319EE9D5,
    0xC021B8F7, 0x9B540B19, 0x875FA099, 0x95F7997E, 0x623D7DA8, 0xF837889A, 0x97E32D77, 0x11ED935F, 0x16681281,
    0x0E358829, 0xC7E61FD6, 0x96DEDFA1, 0x7858BA99, 0x57F584A5, 0x1B227263, 0x9B83C3FF, 0x1AC24696, 0xCDB30AEB,
    0x532E3054, 0x8FD948E4, 0x6DBC3128, 0x58EBF2EF, 0x34C6FFEA, 0xFE28ED61, 0xEE7C3C73, 0x5D4A14D9, 0xE864B7E3,
    0x42105D14, 0x203E13E0, 0x45EEE2B6, 0xA3AAABEA, 0xDB6C4F15, 0xFACB4FD0, 0xC742F442, 0xEF6ABBB5, 0x654F3B1D,
    0x41CD2105, 0xD81E799E, 0x86854DC7, 0xE44B476A, 0x3D816250, 0xCF62A1F2, 0x5B8D2646, 0xFC8883A0, 0xC1C7B6A3,
    0x7F1524C3, 0x69CB7492, 0x47848A0B, 0x5692B285, 0x095BBF00, 0xAD19489D, 0x1462B174, 0x23820E00, 0x58428D2A,
    0x0C55F5EA, 0x1DADF43E, 0x233F7061, 0x3372F092, 0x8D937E41, 0xD65FECF1, 0x6C223BDB, 0x7CDE3759, 0xCBEE7460,
    0x4085F2A7, 0xCE77326E, 0xA6078084, 0x19F8509E, 0xE8EFD855, 0x61D99735, 0xA969A7AA, 0xC50C06C2, 0x5A04ABFC,
    0x800BCADC, 0x9E447A2E, 0xC3453484, 0xFDD56705, 0x0E1E9EC9, 0xDB73DBD3, 0x105588CD, 0x675FDA79, 0xE3674340,
    0xC5C43465, 0x713E38D8, 0x3D28F89E, 0xF16DFF20, 0x153E21E7, 0x8FB03D4A, 0xE6E39F2B, 0xDB83ADF7, 0xE93D5A68,
    0x948140F7, 0xF64C261C, 0x94692934, 0x411520F7, 0x7602D4F7, 0xBCF46B2E, 0xD4A20068, 0xD4082471, 0x3320F46A,
    0x43B7D4B7, 0x500061AF, 0x1E39F62E, 0x97244546, 0x14214F74, 0xBF8B8840, 0x4D95FC1D, 0x96B591AF, 0x70F4DDD3,
    0x66A02F45, 0xBFBC09EC, 0x03BD9785, 0x7FAC6DD0, 0x31CB8504, 0x96EB27B3, 0x55FD3941, 0xDA2547E6, 0xABCA0A9A,
    0x28507825, 0x530429F4, 0x0A2C86DA, 0xE9B66DFB, 0x68DC1462, 0xD7486900, 0x680EC0A4, 0x27A18DEE, 0x4F3FFEA2,
    0xE887AD8C, 0xB58CE006, 0x7AF4D6B6, 0xAACE1E7C, 0xD3375FEC, 0xCE78A399, 0x406B2A42, 0x20FE9E35, 0xD9F385B9,
    0xEE39D7AB, 0x3B124E8B, 0x1DC9FAF7, 0x4B6D1856, 0x26A36631, 0xEAE397B2, 0x3A6EFA74, 0xDD5B4332, 0x6841E7F7,
    0xCA7820FB, 0xFB0AF54E, 0xD8FEB397, 0x454056AC, 0xBA489527, 0x55533A3A, 0x20838D87, 0xFE6BA9B7, 0xD096954B,
    0x55A867BC, 0xA1159A58, 0xCCA92963, 0x99E1DB33, 0xA62A4A56, 0x3F3125F9, 0x5EF47E1C, 0x9029317C, 0xFDF8E802,
    0x04272F70, 0x80BB155C, 0x05282CE3, 0x95C11548, 0xE4C66D22, 0x48C1133F, 0xC70F86DC, 0x07F9C9EE, 0x41041F0F,
    0x404779A4, 0x5D886E17, 0x325F51EB, 0xD59BC0D1, 0xF2BCC18F, 0x41113564, 0x257B7834, 0x602A9C60, 0xDFF8E8A3,
    0x1F636C1B, 0x0E12B4C2, 0x02E1329E, 0xAF664FD1, 0xCAD18115, 0x6B2395E0, 0x333E92E1, 0x3B240B62, 0xEEBEB922,
    0x85B2A20E, 0xE6BA0D99, 0xDE720C8C, 0x2DA2F728, 0xD0127845, 0x95B794FD, 0x647D0862, 0xE7CCF5F0, 0x5449A36F,
    0x877D48FA, 0xC39DFD27, 0xF33E8D1E, 0x0A476341, 0x992EFF74, 0x3A6F6EAB, 0xF4F8FD37, 0xA812DC60, 0xA1EBDDF8,
    0x991BE14C, 0xDB6E6B0D, 0xC67B5510, 0x6D672C37, 0x2765D43B, 0xDCD0E804, 0xF1290DC7, 0xCC00FFA3, 0xB5390F92,
    0x690FED0B, 0x667B9FFB, 0xCEDB7D9C, 0xA091CF0B, 0xD9155EA3, 0xBB132F88, 0x515BAD24, 0x7B9479BF, 0x763BD6EB,
    0x37392EB3, 0xCC115979, 0x8026E297, 0xF42E312D, 0x6842ADA7, 0xC66A2B3B, 0x12754CCC, 0x782EF11C, 0x6A124237,
    0xB79251E7, 0x06A1BBE6, 0x4BFB6350, 0x1A6B1018, 0x11CAEDFA, 0x3D25BDD8, 0xE2E1C3C9, 0x44421659, 0x0A121386,
    0xD90CEC6E, 0xD5ABEA2A, 0x64AF674E, 0xDA86A85F, 0xBEBFE988, 0x64E4C3FE, 0x9DBC8057, 0xF0F7C086, 0x60787BF8,
    0x6003604D, 0xD1FD8346, 0xF6381FB0, 0x7745AE04, 0xD736FCCC, 0x83426B33, 0xF01EAB71, 0xB0804187, 0x3C005E5F,
    0x77A057BE, 0xBDE8AE24, 0x55464299, 0xBF582E61, 0x4E58F48F, 0xF2DDFDA2, 0xF474EF38, 0x8789BDC2, 0x5366F9C3,
    0xC8B38E74, 0xB475F255, 0x46FCD9B9, 0x7AEB2661, 0x8B1DDF84, 0x846A0E79, 0x915F95E2, 0x466E598E, 0x20B45770,
    0x8CD55591, 0xC902DE4C, 0xB90BACE1, 0xBB8205D0, 0x11A86248, 0x7574A99E, 0xB77F19B6, 0xE0A9DC09, 0x662D09A1,
    0xC4324633, 0xE85A1F02, 0x09F0BE8C, 0x4A99A025, 0x1D6EFE10, 0x1AB93D1D, 0x0BA5A4DF, 0xA186F20F, 0x2868F169,
    0xDCB7DA83, 0x573906FE, 0xA1E2CE9B, 0x4FCD7F52, 0x50115E01, 0xA70683FA, 0xA002B5C4, 0x0DE6D027, 0x9AF88C27,
    0x773F8641, 0xC3604C06, 0x61A806B5, 0xF0177A28, 0xC0F586E0, 0x006058AA, 0x30DC7D62, 0x11E69ED7, 0x2338EA63,
    0x53C2DD94, 0xC2C21634, 0xBBCBEE56, 0x90BCB6DE, 0xEBFC7DA1, 0xCE591D76, 0x6F05E409, 0x4B7C0188, 0x39720A3D,
    0x7C927C24, 0x86E3725F, 0x724D9DB9, 0x1AC15BB4, 0xD39EB8FC, 0xED545578, 0x08FCA5B5, 0xD83D7CD3, 0x4DAD0FC4,
    0x1E50EF5E, 0xB161E6F8, 0xA28514D9, 0x6C51133C, 0x6FD5C7E7, 0x56E14EC4, 0x362ABFCE, 0xDDC6C837, 0xD79A3234,
    0x92638212, 0x670EFA8E, 0x406000E0, 0x3A39CE37, 0xD3FAF5CF, 0xABC27737, 0x5AC52D1B, 0x5CB0679E, 0x4FA33742,
    0xD3822740, 0x99BC9BBE, 0xD5118E9D, 0xBF0F7315, 0xD62D1C7E, 0xC700C47B, 0xB78C1B6B, 0x21A19045, 0xB26EB1BE,
    0x6A366EB4, 0x5748AB2F, 0xBC946E79, 0xC6A376D2, 0x6549C2C8, 0x530FF8EE, 0x468DDE7D, 0xD5730A1D, 0x4CD04DC6,
    0x2939BBDB, 0xA9BA4650, 0xAC9526E8, 0xBE5EE304, 0xA1FAD5F0, 0x6A2D519A, 0x63EF8CE2, 0x9A86EE22, 0xC089C2B8,
    0x43242EF6, 0xA51E03AA, 0x9CF2D0A4, 0x83C061BA, 0x9BE96A4D, 0x8FE51550, 0xBA645BD6, 0x2826A2F9, 0xA73A3AE1,
    0x4BA99586, 0xEF5562E9, 0xC72FEFD3, 0xF752F7DA, 0x3F046F69, 0x77FA0A59, 0x80E4A915, 0x87B08601, 0x9B09E6AD,
    0x3B3EE593, 0xE990FD5A, 0x9E34D797, 0x2CF0B7D9, 0x022B8B51, 0x96D5AC3A, 0x017DA67D, 0xD1CF3ED6, 0x7C7D2D28,
    0x1F9F25CF, 0xADF2B89B, 0x5AD6B472, 0x5A88F54C, 0xE029AC71, 0xE019A5E6, 0x47B0ACFD, 0xED93FA9B, 0xE8D3C48D,
    0x283B57CC, 0xF8D56629, 0x79132E28, 0x785F0191, 0xED756055, 0xF7960E44, 0xE3D35E8C, 0x15056DD4, 0x88F46DBA,
    0x03A16125, 0x0564F0BD, 0xC3EB9E15, 0x3C9057A2, 0x97271AEC, 0xA93A072A, 0x1B3F6D9B, 0x1E6321F5, 0xF59C66FB,
    0x26DCF319, 0x7533D928, 0xB155FDF5, 0x03563482, 0x8ABA3CBB, 0x28517711, 0xC20AD9F8, 0xABCC5167, 0xCCAD925F,
    0x4DE81751, 0x3830DC8E, 0x379D5862, 0x9320F991, 0xEA7A90C2, 0xFB3E7BCE, 0x5121CE64, 0x774FBE32, 0xA8B6E37E,
    0xC3293D46, 0x48DE5369, 0x6413E680, 0xA2AE0810, 0xDD6DB224, 0x69852DFD, 0x09072166, 0xB39A460A, 0x6445C0DD,
    0x586CDECF, 0x1C20C8AE, 0x5BBEF7DD, 0x1B588D40, 0xCCD2017F, 0x6BB4E3BB, 0xDDA26A7E, 0x3A59FF45, 0x3E350A44,
    0xBCB4CDD5, 0x72EACEA8, 0xFA6484BB, 0x8D6612AE, 0xBF3C6F47, 0xD29BE463, 0x542F5D9E, 0xAEC2771B, 0xF64E6370,
    0x740E0D8D, 0xE75B1357, 0xF8721671, 0xAF537D5D, 0x4040CB08, 0x4EB4E2CC, 0x34D2466A, 0x0115AF84, 0xE1B00428,
    0x95983A1D, 0x06B89FB4, 0xCE6EA048, 0x6F3F3B82, 0x3520AB82, 0x011A1D4B, 0x277227F8, 0x611560B1, 0xE7933FDC,
    0xBB3A792B, 0x344525BD, 0xA08839E1, 0x51CE794B, 0x2F32C9B7, 0xA01FBAC9, 0xE01CC87E, 0xBCC7D1F6, 0xCF0111C3,
    0xA1E8AAC7, 0x1A908749, 0xD44FBD9A, 0xD0DADECB, 0xD50ADA38, 0x0339C32A, 0xC6913667, 0x8DF9317C, 0xE0B12B4F,
    0xF79E59B7, 0x43F5BB3A, 0xF2D519FF, 0x27D9459C, 0xBF97222C, 0x15E6FC2A, 0x0F91FC71, 0x9B941525, 0xFAE59361,
    0xCEB69CEB, 0xC2A86459, 0x12BAA8D1, 0xB6C1075E, 0xE3056A0C, 0x10D25065, 0xCB03A442, 0xE0EC6E0E, 0x1698DB3B,
    0x4C98A0BE, 0x3278E964, 0x9F1F9532, 0xE0D392DF, 0xD3A0342B, 0x8971F21E, 0x1B0A7441, 0x4BA3348C, 0xC5BE7120,
    0xC37632D8, 0xDF359F8D, 0x9B992F2E, 0xE60B6F47, 0x0FE3F11D, 0xE54CDA54, 0x1EDAD891, 0xCE6279CF, 0xCD3E7E6F,
    0x1618B166, 0xFD2C1D05, 0x848FD2C5, 0xF6FB2299, 0xF523F357, 0xA6327623, 0x93A83531, 0x56CCCD02, 0xACF08162,
    0x5A75EBB5, 0x6E163697, 0x88D273CC, 0xDE966292, 0x81B949D0, 0x4C50901B, 0x71C65614, 0xE6C6C7BD, 0x327A140A,
    0x45E1D006, 0xC3F27B9A, 0xC9AA53FD, 0x62A80F00, 0xBB25BFE2, 0x35BDD2F6, 0x71126905, 0xB2040222, 0xB6CBCF7C,
    0xCD769C2B, 0x53113EC0, 0x1640E3D3, 0x38ABBD60, 0x2547ADF0, 0xBA38209C, 0xF746CE76, 0x77AFA1C5, 0x20756060,
    0x85CBFE4E, 0x8AE88DD8, 0x7AAAF9B0, 0x4CF9AA7E, 0x1948C25C, 0x02FB8A8C, 0x01C36AE4, 0xD6EBE1F9, 0x90D4F869,
    0xA65CDEA0, 0x3F09252D, 0xC208E69F, 0xB74E6132, 0xCE77E25B, 0x578FDFE3, 0x3AC372E6,
};
// Checks both ends of the table and the seam between its two parts: P takes indexes 0 to 17 and
// the S-boxes take 18 to 1041 (18 + 1024 = 1042 words). A lost or doubled entry would shift one of
// these four words and stop the build.
static_assert(kPiWords[0] == 0x243F6A88 && kPiWords[17] == 0x8979FB1B && kPiWords[18] == 0xD1310BA6 &&
                  kPiWords[1041] == 0x3AC372E6,
              "pi digits of the Blowfish tables");

constexpr int kBlowfishRounds = 16;
// S-box i starts at word 256 * i, so P occupies words 1024 to 1041 of the schedule. This is the
// reverse of the order in kPiWords, which is why Init copies the two parts separately.
constexpr size_t kBlowfishSBoxWords = 4 * 256;  // the schedule holds the S-boxes, then P
constexpr size_t kBlowfishPWords = 18;

// ------------------------------------------------------------------ DES tables (FIPS 46)

// Bit numbers count from 1 at the most significant bit of the block.
constexpr uint8_t kDesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                                14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                                27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
// The first 28 entries fill register C and the last 28 fill register D. Bits 8, 16, 24 and so on
// up to 64 do not occur, which drops the low bit of each key byte.
constexpr uint8_t kDesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                 35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                 46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// The first 24 entries are at most 28 and so pick from C, while the last 24 lie between 29 and 56
// and pick from D. The result is 48 bits, eight groups of six.
constexpr uint8_t kDesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                 26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kDesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Left rotations of C and D before each sub-key is taken. Four ones and twelve twos add up to 28,
// the register width, so both registers are back at their starting value after round 16.
constexpr uint8_t kDesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// S-boxes as four rows of sixteen; row = outer input bits, column = inner four.
// clang-format off
constexpr uint8_t kDesS[8][64] = {
    {
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
    },
    {
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
    },
    {
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
    },
    {
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
    },
    {
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
    },
    {
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
    },
    {
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
    },
    {
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
    },
};
// clang-format on

// Bit `n` (1 = most significant) of a `width`-bit value.
constexpr uint64_t BitOf(uint64_t v, int n, int width) { return (v >> (width - n)) & 1; }

// Applies a permutation table: output bit j (1-based, most significant
// first, `out_width` bits) is input bit table[j-1] of an `in_width`-bit value.
constexpr uint64_t Permute(uint64_t v, const uint8_t* table, int out_width, int in_width) {
  uint64_t out = 0;
  // Shifting out left before each new bit makes the first table entry end up as the most
  // significant output bit. With kDesP the first entry is 16, so the top output bit is (v >> (32 -
  // 16)) & 1.
  for (int j = 0; j < out_width; ++j) out = (out << 1) | BitOf(v, table[j], in_width);
  return out;
}

using ByteTables = std::array<std::array<uint64_t, 256>, 8>;

// A 64-bit permutation as eight byte-indexed tables: the result is the OR of
// the contributions of each input byte. Built from where each single input
// bit goes, which keeps the compile-time work small.
constexpr ByteTables MakeByteTables(const uint8_t* table) {
  // Inverts the view of the table: Permute asks where an output bit comes from, this array tells
  // where an input bit goes. For kDesIP the first entry is 58, so moved[57] receives the mask 1 <<
  // 63.
  std::array<uint64_t, 64> moved{};  // input bit (1-based) -> output mask
  for (int j = 0; j < 64; ++j) moved[table[j] - 1] |= uint64_t{1} << (63 - j);
  ByteTables t{};
  for (int pos = 0; pos < 8; ++pos) {
    for (int v = 0; v < 256; ++v) {
      uint64_t out = 0;
      for (int bit = 0; bit < 8; ++bit) {
        // Input bit 8 * pos + bit, counted from 0, is bit number `bit` from the top of byte pos.
        // Continuing the example, index 57 is byte 7, bit 1, so t[7][0x40] becomes 1 << 63.
        if ((v >> (7 - bit)) & 1) out |= moved[8 * pos + bit];
      }
      t[pos][v] = out;
    }
  }
  return t;
}

constexpr std::array<uint8_t, 64> InverseOf(const uint8_t* table) {
  std::array<uint8_t, 64> inv{};
  // If output bit j + 1 comes from input bit table[j], the inverse takes output bit table[j] from
  // input bit j + 1. For kDesIP, inv[57] is 1. This works just for a table that uses each number
  // from 1 to 64 once; otherwise entries would stay 0, which is no valid bit number.
  for (int j = 0; j < 64; ++j) inv[table[j] - 1] = static_cast<uint8_t>(j + 1);
  return inv;
}

constexpr std::array<uint8_t, 64> kDesFP = InverseOf(kDesIP);
constexpr ByteTables kDesIPTables = MakeByteTables(kDesIP);
constexpr ByteTables kDesFPTables = MakeByteTables(kDesFP.data());

// S-box i followed by the permutation P, indexed by the six input bits.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSP() {
  // Merging the S-box lookup with P leaves one table read per six-bit group at run time. P moves
  // each input bit to its own output bit, so the eight partial results never overlap and can be
  // combined with OR.
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int i = 0; i < 8; ++i) {
    for (int v = 0; v < 64; ++v) {
      // The outer two bits choose the row and the inner four the column. For v = 37 (binary
      // 100101) the row is 3 and the column 2; in the first S-box that entry is 8.
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      // Puts the four-bit result where box i belongs before P: box 0 in the top nibble, box 7 in
      // the lowest. The 8 from v = 37 becomes 0x80000000, and P moves that bit 1 to bit 9, so
      // sp[0][37] is 0x00800000.
      const uint64_t s = static_cast<uint64_t>(kDesS[i][row * 16 + col]) << (28 - 4 * i);
      sp[i][v] = static_cast<uint32_t>(Permute(s, kDesP, 32, 32));
    }
  }
  return sp;
}
constexpr std::array<std::array<uint32_t, 64>, 8> kDesSP = MakeSP();

uint64_t DesPermute64(uint64_t v, const ByteTables& t) {
  uint64_t out = 0;
  // Byte 0 is the most significant one, matching the bit numbering MakeByteTables used. Eight
  // lookups replace 64 single-bit moves.
  for (int pos = 0; pos < 8; ++pos) out |= t[pos][(v >> (56 - 8 * pos)) & 0xFF];
  return out;
}

// The cipher function: expansion E as eight overlapping six-bit windows of
// R, XOR with the round's sub-key groups, S-boxes and P through kDesSP.
// `k` holds the eight six-bit groups, four to a word.
inline uint32_t DesF(uint32_t r, const uint32_t* k) {
  // The first and last windows wrap around the ends of R, so they need a rotation; the six between
  // them are plain shifts. Neighbouring windows start four bits apart and share two bits: this one
  // ends with bits 4 and 5, and the next, r >> 23, covers bits 4 to 9.
  const uint32_t g0 = ((r << 5) | (r >> 27)) & 0x3F;  // bits 32, 1..5
  const uint32_t g7 = ((r << 1) | (r >> 31)) & 0x3F;  // bits 28..32, 1
  // Box 0 pairs with the highest six bits of the low 24 in k[0] and box 4 with those of k[1]. This
  // must match the way Init splits each 48-bit sub-key into two words.
  return kDesSP[0][g0 ^ ((k[0] >> 18) & 0x3F)] | kDesSP[1][((r >> 23) & 0x3F) ^ ((k[0] >> 12) & 0x3F)] |
         kDesSP[2][((r >> 19) & 0x3F) ^ ((k[0] >> 6) & 0x3F)] | kDesSP[3][((r >> 15) & 0x3F) ^ (k[0] & 0x3F)] |
         kDesSP[4][((r >> 11) & 0x3F) ^ ((k[1] >> 18) & 0x3F)] | kDesSP[5][((r >> 7) & 0x3F) ^ ((k[1] >> 12) & 0x3F)] |
         kDesSP[6][((r >> 3) & 0x3F) ^ ((k[1] >> 6) & 0x3F)] | kDesSP[7][g7 ^ (k[1] & 0x3F)];
}

// Transforms eight bytes in place. The direction depends on nothing but the order of the sub-keys:
// keys points to 32 words, a pair per round, and passing them in reverse round order undoes the
// encryption.
void DesBlock(std::byte* block, const uint32_t* keys) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(block[i]);
  v = DesPermute64(v, kDesIPTables);
  uint32_t l = static_cast<uint32_t>(v >> 32);
  uint32_t r = static_cast<uint32_t>(v);
  for (int round = 0; round < 16; ++round) {
    // The old R has to be kept, since it becomes the next L after R has been overwritten with L
    // XOR F(R).
    const uint32_t t = r;
    r = l ^ DesF(r, keys + 2 * round);
    l = t;
  }
  // The halves are not swapped after the last round: R16 L16 enters FP.
  v = DesPermute64((static_cast<uint64_t>(r) << 32) | l, kDesFPTables);
  // Writes from the last byte backwards because the lowest eight bits of v belong in block[7];
  // this mirrors the big-endian load at the top.
  for (int i = 7; i >= 0; --i) {
    block[i] = static_cast<std::byte>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

// ------------------------------------------------------------------ Cipher

Cipher::Cipher(size_t block_size, size_t key_size, size_t schedule_size)
    : block_size_(block_size),
      key_size_(key_size),
      iv_(block_size),
      feedback_(block_size),
      scratch_(block_size),
      schedule_(schedule_size / sizeof(uint32_t)) {
  // Process copies whole blocks into a stack array of kMaxBlockSize bytes, so a larger block would
  // overrun it. A size of zero would break the division in CheckReady and the block loops.
  assert(block_size > 0 && block_size <= kMaxBlockSize && "cipher block size out of range");
  // Gives a new object the same state as a wiped one: not ready, with 0xFF in the IV and feedback.
  // Encoding before a successful Init therefore ends in an exception from CheckReady.
  Cipher::Protect();
}

Cipher::~Cipher() {
  // Clears the schedule and scratch memory. The IV and feedback were just filled with 0xFF by
  // ordinary writes, which may be dropped for memory about to be freed, so the two explicit_bzero
  // calls below clear them in a way that is kept.
  Cipher::Protect();
  explicit_bzero(iv_.data(), iv_.size());
  explicit_bzero(feedback_.data(), feedback_.size());
}

void Cipher::SetFlag(int index, bool value) {
  // Shifting a 32-bit value by a negative count or by 32 and more is undefined, so such indexes
  // are ignored here and read as false in GetFlag. Index 3 gives the mask 0x8, and the unsigned 1u
  // keeps index 31 valid.
  if (index < 0 || index > 31) return;
  const uint32_t bit = 1u << index;
  flags_ = value ? (flags_ | bit) : (flags_ & ~bit);
}

bool Cipher::GetFlag(int index) const {
  if (index < 0 || index > 31) return false;
  return (flags_ & (1u << index)) != 0;
}

// Takes the characters themselves as key bytes, without hashing. InitKey is the entry that derives
// the key from a text, so the two give different keys for the same string.
void Cipher::Init(std::string_view key, std::string_view iv) { Init(Bytes(key), Bytes(iv)); }

// Copies the stored IV back into the feedback and leaves the schedule and flags alone. The next
// call then starts the chain afresh with the same key; without it, decoding right after encoding
// would begin from the wrong feedback.
void Cipher::Done() { std::memcpy(feedback_.data(), iv_.data(), block_size_); }

// Forgets the key and chain, after which Init or InitKey is needed before any buffer call. The
// 0xFF fill has a use beyond clearing: InitIV encrypts this very pattern when it gets no IV, so
// changing the value would change derived IVs and make existing data undecodable.
void Cipher::Protect() {
  SetFlag(kFlagKeyFromText, false);
  SetFlag(kFlagReady, false);
  std::fill(iv_.begin(), iv_.end(), std::byte{0xFF});
  std::fill(feedback_.begin(), feedback_.end(), std::byte{0xFF});
  explicit_bzero(scratch_.data(), scratch_.size());
  explicit_bzero(schedule_.data(), schedule_.size() * sizeof(uint32_t));
}

// Must run before a cipher writes its schedule, because Protect zeroes the schedule. Key bytes
// beyond key_size_ are left out without an error, and an empty key returns 0, which each Init
// handles in its own way.
size_t Cipher::CheckKeySize(size_t size) {
  SetFlag(kFlagReady, false);
  Protect();
  return std::min(size, key_size_);
}

void Cipher::InitIV(std::span<const std::byte> iv) {
  // An empty IV is allowed and selects the derived one below; a short one is refused, since the
  // copy would read past its end. Protect also drops the key just expanded, so the failed call
  // leaves nothing usable behind.
  if (!iv.empty() && iv.size() < block_size_) {
    Protect();
    throw ECipherException(kCipherErrorInvalidArgument,
                           std::string(ClassName()) + ": the IV must hold at least one block");
  }
  // The derived IV needs a complete schedule, so a cipher's Init has to call InitIV as its last
  // step.
  if (iv.empty()) {
    // After Protect the IV holds 0xFF bytes: the derived IV is E(FF ... FF).
    EncodeBlock(iv_.data());
  } else {
    // Bytes of the IV beyond the first block are ignored.
    std::memcpy(iv_.data(), iv.data(), block_size_);
  }
  std::memcpy(feedback_.data(), iv_.data(), block_size_);
  // Raised last, so an exception earlier in the setup leaves the cipher unready.
  SetFlag(kFlagReady, true);
}

// The text is hashed and the start of the digest becomes the key. The same text with another hash
// class gives another key, so both sides have to agree on the class as well as on the text.
void Cipher::InitKey(std::string_view key_text, std::span<const std::byte> iv) {
  Hash& h = GetHash();
  h.Init();
  h.Calc(key_text);
  h.Done();
  // The key is bounded by the cipher and by the digest. With a 20-byte digest, a limit of 8 takes
  // the first 8 bytes and a limit of 56 takes the whole 20.
  const size_t n = std::min(key_size_, static_cast<size_t>(h.DigestSize()));
  try {
    Init(h.Digest().first(n), iv);
  } catch (...) {
    // Init can throw, for instance on a short IV, and the hash object holds the digest at that
    // moment. Resetting it here covers the failure path before the exception goes on to the
    // caller.
    h.Init();
    throw;
  }
  // The key bytes must not stay readable in the hash object.
  h.Init();
  Done();
  // Has to follow Init, whose call to CheckKeySize clears this flag through Protect.
  SetFlag(kFlagKeyFromText, true);
}

Hash& Cipher::GetHash() {
  // The hash object is made on first use and then kept for later calls. With no class set, SHA-1
  // is used.
  if (hash_ == nullptr) hash_ = (hash_class_ != nullptr ? hash_class_ : NewHash<HashSHA1>)();
  return *hash_;
}

void Cipher::SetHashClass(HashClass hash_class) {
  hash_class_ = hash_class;
  // Discards the present hash object so that the next GetHash builds one of the new class; a
  // reference obtained from GetHash earlier must not be used after this. The current key schedule
  // stays as it is, so the change takes effect with the next InitKey.
  hash_.reset();
}

void Cipher::CheckReady(size_t source_size, size_t dest_size) const {
  // Tested first, so an unready cipher reports that error whatever the buffer sizes are.
  if (!GetFlag(kFlagReady)) {
    throw ECipherException(kCipherErrorNotInitialized,
                           std::string(ClassName()) + " is not initialized call Init() or InitKey() before.");
  }
  // A longer dest is accepted, and the bytes past the source length stay untouched.
  if (dest_size < source_size) {
    throw ECipherException(kCipherErrorInvalidArgument, std::string(ClassName()) + ": output shorter than input");
  }
  // ECB has no feedback from which to mask a short tail, whereas the other modes accept any
  // length. With 8-byte blocks, 16 bytes pass and 20 are rejected.
  if (mode_ == CipherMode::kECB && source_size % block_size_ != 0) {
    throw ECipherException(kCipherErrorPartialBlock, std::string(ClassName()) + ": ECB needs a whole number of blocks");
  }
}

// Continues from the feedback the previous call left, so a long message can be passed in pieces.
// In the block modes each piece except the last must be a whole number of blocks, or the output
// differs from that of a single call; the byte modes can be split anywhere.
void Cipher::EncodeBuffer(std::span<const std::byte> source, std::span<std::byte> dest) {
  CheckReady(source.size(), dest.size());
  Process(source, dest, true);
}

void Cipher::DecodeBuffer(std::span<const std::byte> source, std::span<std::byte> dest) {
  CheckReady(source.size(), dest.size());
  Process(source, dest, false);
}

std::string Cipher::EncodeString(std::string_view s) {
  // Output is exactly as long as the input in every mode, with no padding or header. The result is
  // raw bytes and may contain zeros, so its length has to travel with it.
  std::string out(s.size(), '\0');
  EncodeBuffer(Bytes(s), std::as_writable_bytes(std::span<char>(out.data(), out.size())));
  return out;
}

std::string Cipher::DecodeString(std::string_view s) {
  std::string out(s.size(), '\0');
  DecodeBuffer(Bytes(s), std::as_writable_bytes(std::span<char>(out.data(), out.size())));
  return out;
}

// Each block (or byte) is read into a temporary before its output is
// written, so `dest` may be the same memory as `source`.
void Cipher::Process(std::span<const std::byte> source, std::span<std::byte> dest, bool encode) {
  const size_t bs = block_size_;
  const std::byte* in = source.data();
  std::byte* out = dest.data();
  size_t n = source.size();
  std::byte* f = feedback_.data();
  std::byte* t = scratch_.data();
  std::byte block[kMaxBlockSize];

  switch (mode_) {
    case CipherMode::kChained:
    case CipherMode::kCBC: {
      // The two modes differ in how the feedback moves on. CBC replaces it with the last
      // ciphertext block, while kChained XORs each ciphertext block into it: after C1 and C2 it is
      // C2 in CBC and F ^ C1 ^ C2 in kChained.
      const bool chained = mode_ == CipherMode::kChained;
      for (; n >= bs; n -= bs, in += bs, out += bs) {
        std::memcpy(block, in, bs);
        if (encode) {
          XorInto(block, f, bs);
          EncodeBlock(block);
          if (chained) {
            XorInto(f, block, bs);
          } else {
            std::memcpy(f, block, bs);
          }
        } else {
          // DecodeBlock overwrites block, and with in-place buffers the source is overwritten too,
          // so this copy is what the next block's feedback is taken from.
          std::memcpy(t, block, bs);  // the ciphertext, for the feedback
          DecodeBlock(block);
          XorInto(block, f, bs);
          if (chained) {
            XorInto(f, t, bs);
          } else {
            std::memcpy(f, t, bs);
          }
        }
        std::memcpy(out, block, bs);
      }
      if (n > 0) {
        // Last partial block: XOR with the start of E(F), both directions.
        std::memcpy(t, f, bs);
        // Uses the encryption direction for decoding as well, since both sides need the same mask.
        // A 3-byte tail is XORed with the first three bytes of E(F), and a second XOR with them
        // restores it.
        EncodeBlock(t);
        std::memcpy(block, in, n);
        XorInto(block, t, n);
        std::memcpy(out, block, n);
        // t still holds the full E(F) here, the same value when encoding and decoding, so the
        // feedback of both sides stays in step.
        if (chained) XorInto(f, t, bs);
      }
      break;
    }
    case CipherMode::kCFB8:
    case CipherMode::kOFB8: {
      const bool ofb = mode_ == CipherMode::kOFB8;
      for (size_t i = 0; i < n; ++i) {
        // Encrypts a copy, because the feedback itself has to survive to be shifted. One block
        // encryption is spent on each byte, so these modes cost eight times the block work with
        // 8-byte blocks.
        std::memcpy(t, f, bs);
        EncodeBlock(t);
        const std::byte c_in = in[i];
        const std::byte c_out = c_in ^ t[0];
        // Moves the register one byte to the left and frees its last place. Source and destination
        // overlap, hence memmove and not memcpy.
        std::memmove(f, f + 1, bs - 1);
        // OFB feeds back the mask byte, so encoding and decoding are the same operation. CFB feeds
        // back the ciphertext byte, which is the output when encoding and the input when decoding;
        // taking the wrong one would make the two sides diverge after the first byte.
        f[bs - 1] = ofb ? t[0] : (encode ? c_out : c_in);
        out[i] = c_out;
      }
      break;
    }
    case CipherMode::kECB: {
      // CheckReady has already ensured a whole number of blocks, so nothing is left over after the
      // loop. The feedback is neither read nor changed.
      for (; n >= bs; n -= bs, in += bs, out += bs) {
        std::memcpy(block, in, bs);
        if (encode) {
          EncodeBlock(block);
        } else {
          DecodeBlock(block);
        }
        std::memcpy(out, block, bs);
      }
      break;
    }
  }
  // Both temporaries can hold plaintext or mask bytes. A plain memset on block could be removed as
  // a dead store, which explicit_bzero prevents.
  explicit_bzero(block, sizeof block);
  explicit_bzero(t, bs);
}

// ------------------------------------------------------------------ CipherBlowfish

void CipherBlowfish::GetContext(int& block_size, int& key_size, int& schedule_size) const {
  block_size = kBlockSize;
  key_size = kKeySize;
  schedule_size = kScheduleSize;
}

void CipherBlowfish::Init(std::span<const std::byte> key, std::span<const std::byte> iv) {
  const size_t n = CheckKeySize(key.size());
  // An empty key would make the cyclic index below divide by zero and read key[0] out of range.
  // CheckKeySize has already wiped the state, so the object is unready when this throws.
  if (n == 0) {
    throw ECipherException(kCipherErrorInvalidKeySize, "CipherBlowfish: the key must hold at least one byte");
  }
  uint32_t* s = Schedule();
  uint32_t* p = s + kBlowfishSBoxWords;
  std::memcpy(p, kPiWords, kBlowfishPWords * sizeof(uint32_t));
  std::memcpy(s, kPiWords + kBlowfishPWords, kBlowfishSBoxWords * sizeof(uint32_t));

  // XOR the P words with the key taken cyclically as big-endian words.
  size_t k = 0;
  // The index k runs on from word to word and wraps at n. A three-byte key A B C gives the words
  // ABCA, BCAB, CABC and then repeats.
  for (size_t i = 0; i < kBlowfishPWords; ++i) {
    uint32_t w = 0;
    for (int j = 0; j < 4; ++j) {
      w = (w << 8) | static_cast<uint8_t>(key[k]);
      k = (k + 1) % n;
    }
    p[i] ^= w;
  }
  // Replace P and then the S-box entries pair by pair with the encipherment
  // of a block that starts as zeros and keeps changing.
  std::byte block[8] = {};
  // Takes 1042 / 2 = 521 encryptions. Each one reads the schedule as changed so far, so a pair
  // must be stored before the next call and the loop cannot be reordered or run in parallel.
  // Indexes 0 to 16 fill P, and i = 18 is the first to write to the S-boxes.
  for (size_t i = 0; i < kBlowfishPWords + kBlowfishSBoxWords; i += 2) {
    EncodeBlock(block);
    uint32_t* dst = i < kBlowfishPWords ? p + i : s + (i - kBlowfishPWords);
    dst[0] = LoadBE32(block);
    dst[1] = LoadBE32(block + 4);
  }
  explicit_bzero(block, sizeof block);
  // Comes after the schedule is final, because an empty IV is derived with EncodeBlock.
  InitIV(iv);
}

namespace {

// The additions wrap modulo 2^32, which the algorithm requires, and the order add, XOR, add
// matters. For x = 0x01020304 the words read are s[1], s[258], s[515] and s[772].
inline uint32_t BlowfishF(const uint32_t* s, uint32_t x) {
  return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) + s[768 + (x & 0xFF)];
}

}  // namespace

void CipherBlowfish::EncodeBlock(std::byte* block) {
  const uint32_t* s = Schedule();
  const uint32_t* p = s + kBlowfishSBoxWords;
  uint32_t l = LoadBE32(block);
  uint32_t r = LoadBE32(block + 4);
  // Each pass does two rounds with the roles of l and r exchanged, which saves the swap after each
  // round. The sixteen rounds use p[0] to p[15].
  for (int i = 0; i < kBlowfishRounds; i += 2) {
    l ^= p[i];
    r ^= BlowfishF(s, l);
    r ^= p[i + 1];
    l ^= BlowfishF(s, r);
  }
  l ^= p[16];
  r ^= p[17];
  // Storing r before l supplies the crossing of the halves that the unrolled loop leaves out;
  // DecodeBlock reads and writes them the same way.
  StoreBE32(block, r);
  StoreBE32(block + 4, l);
}

// Runs the same network with the P words in reverse: the loop uses p[17] down to p[2], and p[1]
// and p[0] take the place of the final pair. The S-boxes are used unchanged, so the round function
// needs no inverse.
void CipherBlowfish::DecodeBlock(std::byte* block) {
  const uint32_t* s = Schedule();
  const uint32_t* p = s + kBlowfishSBoxWords;
  uint32_t l = LoadBE32(block);
  uint32_t r = LoadBE32(block + 4);
  for (int i = kBlowfishRounds + 1; i > 1; i -= 2) {
    l ^= p[i];
    r ^= BlowfishF(s, l);
    r ^= p[i - 1];
    l ^= BlowfishF(s, r);
  }
  l ^= p[1];
  r ^= p[0];
  StoreBE32(block, r);
  StoreBE32(block + 4, l);
}

// ------------------------------------------------------------------ Cipher1DES

void Cipher1DES::GetContext(int& block_size, int& key_size, int& schedule_size) const {
  block_size = kBlockSize;
  key_size = kKeySize;
  schedule_size = kScheduleSize;
}

void Cipher1DES::Init(std::span<const std::byte> key, std::span<const std::byte> iv) {
  const size_t n = CheckKeySize(key.size());
  uint64_t k = 0;
  // Places key[0] in the top byte and fills the missing bytes of a short key with zeros, so a
  // 5-byte key occupies the upper 40 bits. The test on i also keeps the loop from reading past the
  // end of the key.
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < n ? static_cast<uint8_t>(key[i]) : 0u);
  const uint64_t cd = Permute(k, kDesPC1, 56, 64);  // parity bits are not in PC-1
  uint32_t c = static_cast<uint32_t>(cd >> 28);
  uint32_t d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  uint32_t* enc = Schedule();
  uint32_t* dec = enc + 32;
  for (int round = 0; round < 16; ++round) {
    const int sh = kDesShifts[round];
    // Rotates within 28 bits held in a 32-bit word; the mask removes what the left shift pushes
    // beyond them. With a shift of 1, 0x8000000 becomes 0x0000001.
    c = ((c << sh) | (c >> (28 - sh))) & 0x0FFFFFFF;
    d = ((d << sh) | (d >> (28 - sh))) & 0x0FFFFFFF;
    // C and D are joined again as 56 bits for PC-2. The rotation carries on from round to round,
    // so the sub-keys have to be made in this order.
    const uint64_t sub = Permute((static_cast<uint64_t>(c) << 28) | d, kDesPC2, 48, 56);
    // Eight six-bit groups, four to a word.
    enc[2 * round] = static_cast<uint32_t>(sub >> 24);
    enc[2 * round + 1] = static_cast<uint32_t>(sub & 0xFFFFFF);
  }
  // Copies the pairs in reverse round order but keeps the two words of a pair in place: dec[0] and
  // dec[1] are enc[30] and enc[31]. The schedule thus holds 64 words, the second half for
  // decoding.
  for (int round = 0; round < 16; ++round) {
    dec[2 * round] = enc[2 * (15 - round)];
    dec[2 * round + 1] = enc[2 * (15 - round) + 1];
  }
  explicit_bzero(&k, sizeof k);
  InitIV(iv);
}

void Cipher1DES::EncodeBlock(std::byte* block) { DesBlock(block, Schedule()); }

// Word 32 is where Init put the reversed sub-keys, so this offset has to change together with the
// one used there.
void Cipher1DES::DecodeBlock(std::byte* block) { DesBlock(block, Schedule() + 32); }

}  // namespace base
