// Signatures through Java's SunPKCS11 provider: one made in software checked
// through the provider (the provider hands the module the public key as a
// session key), the key store pairing the key keytool put on the token with
// its certificate (by their CKA_ID), and signatures of that key, checked
// in software (SunRsaSign) and through the provider with the certificate's
// public key.  Damaged, each is refused.
//   java JavaSignCheck CONFIG PIN ALIAS
import java.nio.charset.StandardCharsets;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;

public class JavaSignCheck {
    static int failures = 0;

    static void check(String what, boolean ok) {
        System.out.println((ok ? "ok: " : "FAILED: ") + what);
        if (!ok) failures++;
    }

    static byte[] sign(String alg, Provider p, PrivateKey key, byte[] msg) throws Exception {
        Signature s = Signature.getInstance(alg, p);
        s.initSign(key);
        s.update(msg);
        return s.sign();
    }

    static boolean verify(String alg, Provider p, PublicKey key, byte[] msg, byte[] sig) throws Exception {
        Signature s = Signature.getInstance(alg, p);
        s.initVerify(key);
        s.update(msg);
        return s.verify(sig);
    }

    public static void main(String[] args) throws Exception {
        Provider token = Security.getProvider("SunPKCS11").configure(args[0]);
        Provider soft = Security.getProvider("SunRsaSign");
        byte[] msg = "Signed through SunPKCS11 by the token's key.".getBytes(StandardCharsets.UTF_8);

        // A signature made in software: the provider checks it with a
        // public key the token does not hold.
        KeyPairGenerator gen = KeyPairGenerator.getInstance("RSA", soft);
        gen.initialize(2048);
        KeyPair other = gen.generateKeyPair();
        byte[] softSig = sign("SHA256withRSA", soft, other.getPrivate(), msg);
        check("a software signature verifies through the provider",
              verify("SHA256withRSA", token, other.getPublic(), msg, softSig));
        softSig[softSig.length / 2] ^= 0x10;
        check("damaged, it fails through the provider",
              !verify("SHA256withRSA", token, other.getPublic(), msg, softSig));

        try {
            KeyStore ks = KeyStore.getInstance("PKCS11", token);
            ks.load(null, args[1].toCharArray());
            PrivateKey key = (PrivateKey) ks.getKey(args[2], null);
            Certificate cert = ks.getCertificate(args[2]);
            check("the key store pairs the key with its certificate", key != null && cert != null);
            PublicKey pub = cert.getPublicKey();
            for (String alg : new String[] {"SHA256withRSA", "SHA1withRSA", "SHA512withRSA"}) {
                byte[] sig = sign(alg, token, key, msg);
                check(alg + ": the token's signature verifies in software", verify(alg, soft, pub, msg, sig));
                check(alg + ": and through the provider", verify(alg, token, pub, msg, sig));
                sig[sig.length / 2] ^= 0x10;
                check(alg + ": damaged, it fails in software", !verify(alg, soft, pub, msg, sig));
                check(alg + ": and through the provider", !verify(alg, token, pub, msg, sig));
            }
        } catch (Exception | Error e) {
            check("the token's key signs through the provider: " + e, false);
        }
        System.exit(failures == 0 ? 0 : 1);
    }
}
