// Thing Descriptions used by the adapter tests: the adapter fuzz harness's
// minimal seed and three realistic W3C WoT Thing Descriptions (TD 1.1) with
// forms, security definitions, action input schemas, properties and events.
#pragma once

namespace qvtest {

// The seed of the adapter fuzz harness, members in its fixed order.
inline constexpr const char* kWotSeed = R"({"id":"urn:quorvanta:fuzz:thing:1","actions":{
  "open":{"title":"Open","safe":true,"idempotent":true},
  "close":{"title":"Close","safe":false,"idempotent":false}}})";

// A door lock behind OAuth2 bearer tokens. Its actions are listed unlock
// first, so summaries must keep description order, not name order.
inline constexpr const char* kDoorLock = R"({
  "@context": ["https://www.w3.org/2022/wot/td/v1.1", {"@language": "en"}],
  "id": "urn:uuid:6f1b5a3e-2c4d-4e8f-9a0b-1c2d3e4f5a6b",
  "title": "FrontDoorLock",
  "description": "Motorised deadbolt of the front door",
  "securityDefinitions": {
    "bearer_sc": {"scheme": "bearer", "format": "jwt", "alg": "ES256",
                  "authorization": "https://auth.example.com/token"}
  },
  "security": "bearer_sc",
  "properties": {
    "lockState": {"type": "string", "enum": ["locked", "unlocked", "jammed"], "readOnly": true,
                  "forms": [{"href": "https://door.example.com/props/lockState"}]}
  },
  "actions": {
    "unlock": {
      "title": "Unlock",
      "description": "Withdraws the bolt for a limited time",
      "input": {"type": "object",
                "properties": {"holdSeconds": {"type": "integer", "minimum": 1, "maximum": 30},
                               "reason": {"type": "string"}},
                "required": ["holdSeconds"]},
      "safe": false, "idempotent": false,
      "forms": [{"href": "https://door.example.com/actions/unlock", "op": "invokeaction",
                 "contentType": "application/json", "htv:methodName": "POST"}]
    },
    "lock": {
      "title": "Lock",
      "idempotent": true,
      "forms": [{"href": "https://door.example.com/actions/lock", "op": "invokeaction"}]
    }
  },
  "events": {
    "tamper": {"data": {"type": "string"}, "forms": [{"href": "https://door.example.com/events/tamper",
                                                      "subprotocol": "longpoll"}]}
  }
})";

// A robot arm reached over CoAP with a pre-shared key; identified by `@id`
// only, with an action without title and one whose name holds a "/".
inline constexpr const char* kRobotArm = R"({
  "@context": "https://www.w3.org/2022/wot/td/v1.1",
  "@id": "urn:dev:ops:arm-7-cell-3",
  "@type": "saref:Actuator",
  "title": "Cell 3 arm",
  "securityDefinitions": {"psk_sc": {"scheme": "psk", "identity": "cell-3"}},
  "security": ["psk_sc"],
  "actions": {
    "moveTo": {
      "title": "Move to pose",
      "input": {"type": "object",
                "properties": {"x": {"type": "number", "unit": "m"},
                               "y": {"type": "number", "unit": "m"},
                               "z": {"type": "number", "unit": "m"},
                               "speed": {"type": "number", "minimum": 0, "maximum": 0.25}},
                "required": ["x", "y", "z"]},
      "output": {"type": "string"},
      "synchronous": false,
      "forms": [{"href": "coaps://arm-7.cell-3.example:5684/actions/moveTo",
                 "contentType": "application/cbor", "op": ["invokeaction", "queryaction"]}]
    },
    "gripper/close": {
      "input": {"type": "number", "minimum": 0, "maximum": 40, "unit": "N"},
      "forms": [{"href": "coaps://arm-7.cell-3.example:5684/actions/gripper-close"}]
    },
    "home": {
      "title": "Return home", "safe": false, "idempotent": true,
      "forms": [{"href": "coaps://arm-7.cell-3.example:5684/actions/home"}]
    }
  }
})";

// The lamp of the W3C Thing Description examples, with a basic-auth security scheme and an
// action whose title is a number.
inline constexpr const char* kLamp = R"({
  "@context": "https://www.w3.org/2022/wot/td/v1.1",
  "id": "urn:dev:ops:32473-WoTLamp-1234",
  "title": "MyLampThing",
  "securityDefinitions": {"basic_sc": {"scheme": "basic", "in": "header"}},
  "security": "basic_sc",
  "properties": {"status": {"type": "string", "forms": [{"href": "https://mylamp.example.com/status"}]}},
  "actions": {
    "toggle": {"forms": [{"href": "https://mylamp.example.com/toggle"}]},
    "fade": {"title": 2,
             "input": {"type": "object", "properties": {"to": {"type": "integer", "minimum": 0,
                                                                "maximum": 100},
                                                         "ms": {"type": "integer"}}},
             "forms": [{"href": "https://mylamp.example.com/fade", "op": "invokeaction"}]}
  },
  "events": {"overheating": {"data": {"type": "string"},
                             "forms": [{"href": "https://mylamp.example.com/oh",
                                        "subprotocol": "longpoll"}]}}
})";

}  // namespace qvtest
