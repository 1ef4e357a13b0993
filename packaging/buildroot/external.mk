include $(sort $(wildcard $(BR2_EXTERNAL_QUELLMOR_PATH)/package/*/*.mk))
