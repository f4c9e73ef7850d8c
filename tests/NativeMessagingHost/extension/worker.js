// The test can only see the host's events file, so the worker tells it what it received
// by reporting each message back as a block event whose host is the message's JSON text.
const port = chrome.runtime.connectNative("app.zorv.lockdown");
port.onMessage.addListener((message) => {
  port.postMessage({type: "blockEvent", host: "seen:" + JSON.stringify(message)});
});
port.postMessage({type: "blockEvent", host: "extension.example"});
