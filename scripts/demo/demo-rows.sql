-- Device rows of the demo site, applied to TRQDevice.db after db/schema.sql.
INSERT INTO "device" ("data_id","dev_type","port","device_name","model","device_id","extra_para","threshold_setting")
VALUES (1001, 0, 1, '机房门磁', 'door_sensor', 'DEMO-DI-1', '{}', '{}'),
       (1002, 1, 1, '机房温度', 'temperature', 'DEMO-AI-1', '{}', '{}'),
       (1003, 1, 2, '机房湿度', 'humidity', 'DEMO-AI-2', '{}', '{}'),
       (2001, 2, 1, '开关电源', 'probe', 'DEMO-SP-1', '{"addr":1}', '{}');
INSERT INTO "config" ("key","value") VALUES ('b_mode', ''), ('device_no', '1');
